// SPDX-License-Identifier: MIT
#include "archive/profile_rules.h"

namespace vardelin::archive {

const ProfileRuleInfo &ruleInfo(ProfileRule rule)
{
    for (const ProfileRuleInfo &info : kProfileRules)
        if (info.rule == rule)
            return info;
    // A rule not found in the table falls back to its first row, Unreadable.
    return kProfileRules[0];
}

} // namespace vardelin::archive
