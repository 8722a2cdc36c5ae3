#pragma once
// Two top folders of one subsystem that reach each other through different
// folders: no cycle among the folders, one between the top folders.
#include "config/config.h"
