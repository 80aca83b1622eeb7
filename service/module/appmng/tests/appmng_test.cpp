#include "qv/appmng/appmng.h"
