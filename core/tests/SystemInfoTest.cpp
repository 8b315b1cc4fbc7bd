// Machine queries: consistent with what the system reports elsewhere.

#include "core/SystemInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

using namespace Kobrinth::System;

TEST(SystemInfo, ProcessorsAndFeatures) {
    // Counts the processors online now, not those configured, so both sides must ask for the same
    // kind.
    EXPECT_EQ(GetProcessorCount(), static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GE(GetPackageCount(), 1u);
#if defined(__x86_64__)
    // Every 64-bit x86 processor has these.
    EXPECT_EQ(GetProcessorFeatures() & (FEATURE_MMX | FEATURE_SSE | FEATURE_SSE2),
              static_cast<uint32_t>(FEATURE_MMX | FEATURE_SSE | FEATURE_SSE2));
    // AltiVec belongs to PowerPC, so it can't be reported on x86.
    EXPECT_EQ(GetProcessorFeatures() & FEATURE_ALTIVEC, 0u);
    char vendor[64];
    ASSERT_TRUE(GetCpuVendor(vendor, sizeof vendor));
    EXPECT_EQ(std::strlen(vendor), 12u);  // "GenuineIntel", "AuthenticAMD"
    // The stepping is in the low 4 bits and the base family in bits 8 to 11: a signature of
    // 0x306C3 gives stepping 3 and family 6.
    uint32_t s = GetCpuSignature();
    EXPECT_EQ(static_cast<int32_t>(s & 15), GetCpuStepping());
    EXPECT_EQ(static_cast<int32_t>((s >> 8) & 15), GetCpuFamily());
    EXPECT_EQ(GetCpuFamily() + GetCpuExtendedFamily() >= 6, true);
#endif
    EXPECT_EQ(GetProcessorFeatures(), GetProcessorFeatures());  // cached
}

TEST(SystemInfo, MakerModelAndVersion) {
    char text[128];
    ASSERT_TRUE(GetMachineMaker(text, sizeof text));
    EXPECT_STREQ(text, "Apple Computer, Inc.");
    char tiny[6];
    // The buffer holds 5 letters and the terminator. A cut text still counts as success, so
    // callers can't detect the cut from the result.
    ASSERT_TRUE(GetMachineMaker(tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "Apple");
    EXPECT_TRUE(GetMachineModel(text, sizeof text));
    int32_t major = -1, minor = -1, third = -1;
    char build[32];
    char product[128];
    // Filled with 'x' so that a leftover zero can't pass for the terminator the length check below
    // depends on.
    std::memset(build, 'x', sizeof build);
    ASSERT_TRUE(GetOSVersion(&major, &minor, &third, build, product));
    EXPECT_GT(major, 0);
    EXPECT_GE(minor, 0);
    EXPECT_LE(std::strlen(build), 31u);
    EXPECT_GT(std::strlen(product), 0u);
    // Every output is optional, so a caller may ask for just the parts it needs.
    EXPECT_TRUE(GetOSVersion(nullptr, nullptr, nullptr, nullptr, nullptr));
}
