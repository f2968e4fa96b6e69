#include "guardrails/record.hpp"
