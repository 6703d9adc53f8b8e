#include "qv-sys-info/src/lib.hpp"
