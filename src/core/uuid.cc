#include "core/uuid.h"
