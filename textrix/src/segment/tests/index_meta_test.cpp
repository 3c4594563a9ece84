#include "textrix/src/segment/index_meta.hpp"

#include <gtest/gtest.h>

namespace textrix {
namespace {

TEST(IndexMetaTest, Placeholder) {}

}  // namespace
}  // namespace textrix
