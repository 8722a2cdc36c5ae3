#pragma once
#include "crypto/der/der.h"
