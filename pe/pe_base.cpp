#include "pe/pe_module.h"
