// The fixture of the checkasm-style tests that run once per kernel set above
// the portable one: a table of the portable forms and the table the encoder
// installs for the set (its layer over the ones below). A set the processor
// cannot run skips with a message.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "encoder/kernel_table.h"

namespace nuvex {

// The parameter is the set's index in KERNEL_SETS (1 and up).
class KernelSetTest : public testing::TestWithParam<int> {
protected:
    kernel_funcs portable{}, tested{};
    void SetUp() override
    {
        const kernel_set& set = KERNEL_SETS[GetParam()];
        if (!kernel_set_present(&set))
            GTEST_SKIP() << "this processor cannot run the " << set.name << " kernels";
        kernels_install_portable(&portable);
        ASSERT_EQ(kernels_fill(&tested, set.choice), set.choice);
    }
};

inline std::string kernel_set_name(const testing::TestParamInfo<int>& info)
{
    return KERNEL_SETS[info.param].name;
}

// Every set above the portable one.
#define INSTANTIATE_OVER_KERNEL_SETS(fixture) \
    INSTANTIATE_TEST_SUITE_P(Sets, fixture, testing::Range(1, KERNEL_SET_COUNT), kernel_set_name)

}  // namespace nuvex
