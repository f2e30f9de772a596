#include "core/valid.h"
