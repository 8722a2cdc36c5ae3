#pragma once
#include "base/ok.h"
#include "signing/signing.h"
