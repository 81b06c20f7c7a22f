#pragma once
// Moved to base/; this forward goes once in-flight work has moved over.
#include "base/result.h"
