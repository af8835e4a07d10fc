#include "vidave_internal.h"
