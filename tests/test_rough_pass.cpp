// What the rough luma pass leaves out must be what no mode needs: the
// smoothed reference line is built for a block side exactly when some luma
// mode of that side predicts from it.
#include <gtest/gtest.h>

#include "analysis/ref_samples.h"
#include "kernels/intra_pred.h"

using namespace nuvex;

TEST(RoughPass, SmoothedLineBuiltExactlyWhereAModeTakesIt)
{
    for (int log2n = 2; log2n <= 6; log2n++) {
        int taken = 0;
        for (int mode = INTRA_PLANAR; mode <= 34; mode++)
            taken |= use_filtered_ref(mode, log2n);
        EXPECT_EQ(any_filtered_ref(log2n) != 0, taken != 0) << (1 << log2n) << "x" << (1 << log2n);
    }
}
