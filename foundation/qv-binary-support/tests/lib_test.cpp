#include "qv-binary-support/src/lib.hpp"
