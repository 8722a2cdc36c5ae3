// A trace file that reaches up to the keyring.
#include "base/ok.h"
#include "keyring/keyring.h"
