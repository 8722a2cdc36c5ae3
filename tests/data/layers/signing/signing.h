#pragma once
// A parent and its folder that include each other: one layer, but a cycle.
#include "signing/cms/cms.h"
