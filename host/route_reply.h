#pragma once
// What a route of the local service answers.

#include "base/http.h"
