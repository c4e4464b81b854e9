// The headers nearly every test includes, precompiled once for the test programs
// (tests/CMakeLists.txt). Only GoogleTest and the standard library: a test still
// includes what it uses, and the engine's headers stay out so that a test file
// that forgets one does not compile by luck.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
