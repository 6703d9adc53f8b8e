#include "qv-sys-info/src/process_information/linux.hpp"
