// The campaign of configuration changes under host load
// (config_change_campaign.h): one seed of each shape, half of them with a
// power cut of the controller in the middle of the change; the deletion
// and the RAID 6's second loss again with the cut where the first seed had
// none; and a RAID 10's rebuild onto a hot spare cut at its end.
#include "config_change_campaign.h"

namespace {
namespace config_change_campaign_test {
namespace {

using cfgcamp::ConfigChangeCampaign;

TEST_P(ConfigChangeCampaign, EveryAcknowledgedWriteIsFoundAcrossEveryChange) {
    ASSERT_NO_FATAL_FAILURE(RunCase());
    ExpectLoadAcrossEverySave();
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConfigChangeCampaign,
                         ::testing::Values(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 20, 22, 33),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

// The cut inside a commit's copy writes: the arrays the change left alone
// come back whole.
using cfgcamp::ConfigCopyCutCampaign;

TEST_P(ConfigCopyCutCampaign, EveryArrayTheChangeLeftAloneKeepsItsMembers) {
    ASSERT_NO_FATAL_FAILURE(RunCase());
    ExpectLoadAcrossEverySave();
}

INSTANTIATE_TEST_SUITE_P(CopyCutSeeds, ConfigCopyCutCampaign, ::testing::Values(9),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

}  // namespace

}  // namespace config_change_campaign_test
}  // namespace
