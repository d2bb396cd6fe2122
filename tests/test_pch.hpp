#pragma once
#include "../src/pch.hpp"
#include <gtest/gtest.h>
#include <gmock/gmock.h>
