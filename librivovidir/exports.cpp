// placeholder, replaced once the client exists
#include "rivovidir_abi.h"
