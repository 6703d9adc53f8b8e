#include "qv-hid/src/bin/hid_helper.hpp"

int main() { return hid_helper::helper_main(); }
