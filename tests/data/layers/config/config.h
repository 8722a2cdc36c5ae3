#pragma once
#include "internal/b/b.h"
