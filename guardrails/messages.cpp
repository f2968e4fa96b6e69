#include "guardrails/messages.hpp"
