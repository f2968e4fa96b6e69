#include "guardrails/patterns.hpp"
