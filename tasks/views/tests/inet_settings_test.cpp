// SPDX-License-Identifier: Apache-2.0
// The internet settings: the profile group "INet" carried from the source
// profile into the target profile.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/si_environment.h"
#include "platform/config.h"
#include "tasks/views/migration_task_kelvaneviews.h"
#include "tasks/views/migration_task_kelvaneviews_impl.h"
#include "tasks/views/views_tables.h"
#include "tests/support/temp_dir.h"

namespace {

class INetSettings : public ::testing::Test {
protected:
    void SetUp() override {
        aEnv.aSourceInstallDir = String(aDir / "src");
        aEnv.aTargetInstallDir = String(aDir / "tgt");
    }
    String targetValue(const char* pKey) {
        Config aProfile{String(aTargetProfile)};
        aProfile.SetGroup(String("INet"));
        return aProfile.ReadKey(String(pKey));
    }

    tamtest::TempDir aDir;
    std::string aSourceProfile = aDir / "src/tamlynerc";
    std::string aTargetProfile = aDir / "tgt/user/tamlynerc";
    SiEnvironment aEnv;
    MigrationTask_KelvaneViews_Impl aImpl;
};

TEST_F(INetSettings, TheTableHoldsTheKeysInTransferOrder) {
    size_t n = 0;
    while (!aINetKeys[n].IsEmpty()) ++n;
    EXPECT_EQ(n, 27u);
    EXPECT_EQ(aINetKeys[0].ToStd(), "Homepage");
    EXPECT_EQ(aINetKeys[7].ToStd(), "MailPassword");
    EXPECT_EQ(aINetKeys[18].ToStd(), "DNS");
    EXPECT_EQ(aINetKeys[26].ToStd(), "MailTextFontHeight");
}

TEST_F(INetSettings, ListedKeysAreConvertedAndCopied) {
    auto sourceValue = [](const std::string& rKey, size_t i) -> std::string {
        if (rKey == "ProxyName") return "";
        if (rKey == "MailPassword") return "s3cr\xe9t";  // as the old profile holds it
        if (rKey == "DNS") return "10.0.0.1";
        return "value " + std::to_string(i);
    };
    std::string aSource = "[User]\nHomepage=not this group\n[INet]\nUnlisted=never\n";
    for (size_t i = 0; !aINetKeys[i].IsEmpty(); ++i)
        aSource += aINetKeys[i].ToStd() + "=" + sourceValue(aINetKeys[i].ToStd(), i) + "\n";
    tamtest::WriteFile(aSourceProfile, aSource);
    tamtest::WriteFile(aTargetProfile, "[INet]\nProxyName=kept\nOwnKey=mine\nHomepage=old\n");

    aImpl.transferIniSettings(&aEnv);

    for (size_t i = 0; !aINetKeys[i].IsEmpty(); ++i) {
        const std::string aKey = aINetKeys[i].ToStd();
        std::string aExpect = "value " + std::to_string(i);
        if (aKey == "ProxyName") aExpect = "kept";              // empty in the source: not written
        if (aKey == "MailPassword") aExpect = "s3cr\xc3\xa9t";  // as held, in UTF-8
        if (aKey == "DNS") aExpect = "10.0.0.1";
        EXPECT_EQ(targetValue(aKey.c_str()).ToStd(), aExpect) << aKey;
    }
    EXPECT_TRUE(targetValue("Unlisted").IsEmpty());
    EXPECT_EQ(targetValue("OwnKey").ToStd(), "mine");
}

TEST_F(INetSettings, WithoutSourceProfileOrGroupTheTargetStaysAsItWas) {
    const std::string aTarget = "[INet]\nHomepage=old\n; a comment\n";
    for (const char* pSource :
         {static_cast<const char*>(nullptr), "[User]\nHomepage=x\n", "[INet]\nHomepage=\n"}) {
        std::filesystem::remove(aSourceProfile);
        if (pSource) tamtest::WriteFile(aSourceProfile, pSource);
        tamtest::WriteFile(aTargetProfile, aTarget);
        aImpl.transferIniSettings(&aEnv);
        EXPECT_EQ(tamtest::ReadFile(aTargetProfile), aTarget) << (pSource ? pSource : "none");
    }
    std::filesystem::remove(aSourceProfile);
    std::filesystem::remove(aTargetProfile);
    aImpl.transferIniSettings(&aEnv);
    EXPECT_FALSE(tamtest::FileExists(aTargetProfile));
}

TEST_F(INetSettings, OnlyExecuteModeTransfersThem) {
    tamtest::WriteFile(aSourceProfile, "[INet]\nHomepage=http://h/\n");
    MigrationTask_KelvaneViews aTask(nullptr);
    EXPECT_EQ(aTask.Execute(MIGEXEC_CALC, &aEnv), 0u);
    EXPECT_FALSE(tamtest::FileExists(aTargetProfile));
    // Without a root storage file the views move nothing; the settings
    // still go.
    EXPECT_EQ(aTask.Execute(MIGEXEC_EXECUTE, &aEnv), 0u);
    EXPECT_EQ(targetValue("Homepage").ToStd(), "http://h/");
}

TEST_F(INetSettings, ThePasswordIsNeverPrinted) {
    tamtest::WriteFile(aSourceProfile, "[INet]\nMailPassword=UniquePw4711\nHomepage=x\n");
    MigrationTask_KelvaneViews aTask(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    aTask.Execute(MIGEXEC_CALC, &aEnv);
    aTask.Execute(MIGEXEC_EXECUTE, &aEnv);
    const std::string aOut = testing::internal::GetCapturedStdout();
    const std::string aErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(aOut.find("UniquePw4711"), std::string::npos);
    EXPECT_EQ(aErr.find("UniquePw4711"), std::string::npos);
    EXPECT_EQ(targetValue("MailPassword").ToStd(), "UniquePw4711");
}

}  // namespace
