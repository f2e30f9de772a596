#include "core/util.h"
