// SPDX-License-Identifier: Apache-2.0
#include "host/si_custom_environment.h"

#include <gtest/gtest.h>

#include "host/si_custom_module_info.h"
#include "host/si_environment.h"

namespace {

TEST(SiCustomEnvironment, FreshDescriptorHasEmptyStrings) {
    SiCustomEnvironment aEnv;
    EXPECT_TRUE(aEnv.GetStartPath().IsEmpty());
    EXPECT_TRUE(aEnv.GetSourcePath().IsEmpty());
    EXPECT_TRUE(aEnv.GetDestPath().IsEmpty());
    EXPECT_TRUE(aEnv.GetInstalledPath().IsEmpty());
    EXPECT_TRUE(aEnv.GetResponseFileName().IsEmpty());
    EXPECT_EQ(aEnv.GetBigEnv(), nullptr);
}

// Member pointers let four setters be checked against four getters, 16 comparisons in all. Each
// round starts from a fresh object, sets one path and expects "/set" only where i equals j, so two
// accessors sharing a field would show up.
TEST(SiCustomEnvironment, EachPathIsItsOwn) {
    using Setter = void (SiCustomEnvironment::*)(const String&);
    using Getter = const String& (SiCustomEnvironment::*)() const;
    const std::pair<Setter, Getter> aFields[] = {
        {&SiCustomEnvironment::SetStartPath, &SiCustomEnvironment::GetStartPath},
        {&SiCustomEnvironment::SetSourcePath, &SiCustomEnvironment::GetSourcePath},
        {&SiCustomEnvironment::SetDestPath, &SiCustomEnvironment::GetDestPath},
        {&SiCustomEnvironment::SetInstalledPath, &SiCustomEnvironment::GetInstalledPath},
    };
    for (size_t i = 0; i < std::size(aFields); ++i) {
        SiCustomEnvironment aEnv;
        (aEnv.*aFields[i].first)(String("/set"));
        for (size_t j = 0; j < std::size(aFields); ++j)
            EXPECT_EQ((aEnv.*aFields[j].second)().ToStd(), i == j ? "/set" : "") << i << j;
        EXPECT_TRUE(aEnv.GetResponseFileName().IsEmpty());
    }
}

TEST(SiCustomEnvironment, FlagsAndTheirOpposites) {
    SiCustomEnvironment aEnv;
    // Both values go through the same object, so the second round also proves that a flag can be
    // cleared again.
    for (bool b : {true, false}) {
        aEnv.SetPreFlag(b);
        aEnv.SetInstallContext(b);
        aEnv.SetFirstInstallation(b);
        aEnv.SetResponse(b);
        EXPECT_EQ(aEnv.IsPre(), b);
        EXPECT_EQ(aEnv.IsPost(), !b);
        EXPECT_EQ(aEnv.IsInstallation(), b);
        EXPECT_EQ(aEnv.IsDeinstallation(), !b);
        EXPECT_EQ(aEnv.IsFirstInstallation(), b);
        EXPECT_EQ(aEnv.IsResponseFileMode(), b);
    }
}

TEST(SiCustomEnvironment, ResponseFileNameIsReturnedAsACopy) {
    SiCustomEnvironment aEnv;
    aEnv.SetResponseFileName(String("answers.txt"));
    String aName = aEnv.GetResponseFileName();
    // If copies of String share their text, appending has to separate them first; otherwise the
    // name stored in aEnv would change too.
    aName += "-changed";
    EXPECT_EQ(aEnv.GetResponseFileName().ToStd(), "answers.txt");
}

TEST(SiCustomEnvironment, BigEnvIsThePointerLastSet) {
    SiEnvironment aFirst, aSecond;
    SiCustomEnvironment aEnv;
    aEnv.SetEnvPtr(&aFirst);
    aEnv.SetEnvPtr(&aSecond);
    // The records are two distinct objects, so the address alone tells whether the second call
    // replaced the first.
    EXPECT_EQ(aEnv.GetBigEnv(), &aSecond);
}

TEST(SiCustomModuleInfo, SelectionAndNames) {
    SiCustomModuleInfo aInfo;
    EXPECT_FALSE(aInfo.IsSelected());
    aInfo.SelectModule();
    EXPECT_TRUE(aInfo.IsSelected());
    aInfo.DeselectModule();
    EXPECT_FALSE(aInfo.IsSelected());
    aInfo.SetModuleID(String("gid_Module_Root"));
    aInfo.SetModuleName(String("Root"));
    EXPECT_EQ(aInfo.GetModuleID().ToStd(), "gid_Module_Root");
    EXPECT_EQ(aInfo.GetModuleName().ToStd(), "Root");
}

}  // namespace
