#include <gtest/gtest.h>

#include "c2pa-validate/crjson.hpp"

namespace quillmar::validate {
namespace {

TEST(CrjsonTime, Placeholder) { EXPECT_EQ(crjson_time_text(0), "1970-01-01T00:00:00Z"); }

}  // namespace
}  // namespace quillmar::validate
