// The campaign of losses (pair_loss_campaign.h): its first seeds, 4 tests
// of 8 cases each, split so that they run side by side, and the seeds of the
// bench's runs that found a fault.  The bench (pair_loss_bench) runs the
// campaign on from seed 4: each seed is a minute of a core under the
// sanitizers, too much for every build.
#include "pair_loss_campaign.h"

namespace {
namespace pair_loss_campaign_test {
namespace {

using dual::PairLossCampaign;

TEST_P(PairLossCampaign, EveryAcknowledgedWriteSurvivesEachLoss) {
    for (int i = 0; i < dual::kLossCasesPerTest; ++i) ASSERT_NO_FATAL_FAILURE(RunCase(i));
}

INSTANTIATE_TEST_SUITE_P(Seeds, PairLossCampaign, ::testing::Range(0, 4));

// Seeds of the bench's further runs whose cases found a fault: 10, a write
// controller 1 acknowledged alone discarded at the next start of both
// together: controller 0, having given it the older image as it joined,
// saved the configuration naming itself before the join was through, and
// controller 1 took its journals, tied to the older generation, for
// outrun; 20, a write controller 0 answered alone 159 ms into its
// takeover, on an array that keeps write-back without a partner: its
// record's asking was ended by the loss, and it was answered from
// controller 0's journal before the save naming controller 0 was on the
// drives; cut then, and again as both started, controller 0 left it to
// no one, and controller 1 read the row old; 25 and 26, a
// row the controller in slot 1 had half written alone, its parity left
// stale after it was lost again at the start of both together; 94, a write
// acknowledged before both were cut, read old through the survivor after
// controller 1 was lost while it loaded its configuration; 166, a member
// of the array left out as missing by controller 1, which read the
// configuration from the drives itself once controller 0 was lost as both
// started: a drive still held the unit attention of controller 0's reset,
// and the rows written without that member no longer matched it; 264, a
// survivor that waited for the writes only its lost partner held answered
// that partner, back with them, that it had been given up: the partner
// discarded its journals and restarted, and the survivor waited on; 400, a
// read through the survivor left unanswered for 10 s, its takeover still
// holding host commands: controller 0 was cut once both hosts' writes had
// all been answered, and the survivor's host had its next ones answered
// as the loss was taken in, so the read was the first to wait through
// the takeover's 14 s.
INSTANTIATE_TEST_SUITE_P(BenchSeeds, PairLossCampaign, ::testing::Values(10, 20, 25, 26, 94, 166, 264, 400));

// The hosts on both controllers write the same rows, a batch each in turn,
// each row a stream of writes.  Seeds that found a fault: 10, a write the
// survivor had asked its partner's leave for as the loss was declared went
// on in the same round of new commands, ahead of the takeover's write-out
// of the partner's older copy of its blocks, which then overwrote it; 1,
// the survivor's host writes still unanswered at the campaign's minute
// after such a round; 9, the same writes held past that minute while the
// takeover made the rows of its journal's and its partner's copies
// consistent one slot at a time, on drives slowed to 20-200 ms a command,
// before it served a host.
class PairLossCampaignRowsInTurns : public PairLossCampaign {
protected:
    void SetUp() override {
        rowsInTurns = true;
        PairLossCampaign::SetUp();
    }
};

TEST_P(PairLossCampaignRowsInTurns, EveryAcknowledgedWriteSurvivesEachLoss) {
    for (int i = 0; i < dual::kLossCasesPerTest; ++i) ASSERT_NO_FATAL_FAILURE(RunCase(i));
}

INSTANTIATE_TEST_SUITE_P(Seeds, PairLossCampaignRowsInTurns, ::testing::Values(1, 10, 9));

}  // namespace

}  // namespace pair_loss_campaign_test
}  // namespace
