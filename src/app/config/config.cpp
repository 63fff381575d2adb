#include "app/config/build_settings.h"
