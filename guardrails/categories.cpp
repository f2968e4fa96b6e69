#include "guardrails/categories.hpp"
