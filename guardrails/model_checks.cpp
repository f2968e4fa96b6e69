#include "guardrails/model_checks.hpp"
