// The poisoning mutex lives in core now, where the draw worker's holders can use it too.
#pragma once

#include "core/poison_mutex.hpp"
