// A controller of a pair cut while its hosts write, as hosts write: several
// writes of 1 to 128 blocks outstanding on each controller at once, at
// random places of a window of their own (rewriting what they wrote
// before), the cut at a seeded moment of a steady load.  Every write a host
// was told was done reads back through the survivor at once, and through
// both once the cut one is back; a write still on its way at the cut is
// sent again through the survivor, as a host's multipath would.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "config/config_commit.h"
#include "partner/partner_link.h"
#include "pair_writes.h"

namespace fw_b {
uint8_t fIsHostWorkHeldForTakeover();
uint8_t fIsHostWorkHeldForGeneration();
}  // namespace fw_b

namespace {
namespace pair_cut_under_writes_test {
namespace {

using Outcome = sim::FcpResult::Outcome;

constexpr uint32_t kBlock = 512;
constexpr uint64_t kMs = 1'000'000ull;
// Two hosts on each controller, each in a window of its own, far from the
// others': the cut one's writes and the survivor's never meet.  The cut comes
// after a steady load of 200 to 1,000 writes acknowledged, and the hosts
// write on through the survivor for long enough to see its takeover end
// and its hosts served alone.  The load is counted in writes, not board
// time: the more writes the pair answers a second, the more a span of
// board time would send.
constexpr uint64_t kWindowBlocks = 20000;
constexpr unsigned kWritersPerSide = 2;
constexpr unsigned kLoadWrites = 200;
constexpr unsigned kLoadSpreadWrites = 800;
constexpr unsigned kMaxDepth = 4;
// Writes the survivor acknowledges once it serves alone, and then once the
// cut one's host has stopped; each phase ends at these board times if its
// writes have not come by then.
constexpr unsigned kAloneWrites = 400;
constexpr unsigned kTailWrites = 200;
constexpr uint64_t kAfterMs = 20000;
constexpr uint64_t kTailMs = 2000;
uint64_t WindowOf(unsigned id) { return uint64_t(id) * (kWindowBlocks + 1000); }

class PairCutUnderWrites : public dual::PairUnderWrites, public ::testing::WithParamInterface<int> {
protected:
    struct Writer {
        sim::FcHost* host;
        sim::Board* board;
        uint64_t window;
        unsigned depth;
        unsigned id;
    };
    struct Outstanding {
        uint64_t lba;
        uint32_t blocks;
        uint32_t stamp;   // what the data is made from
        bool viaSurvivor;
    };

    void SetUp() override {
        rngSeed.seed(static_cast<uint32_t>(GetParam()) * 2654435761u + 7u);
        const uint8_t abLevels[] = {fw::RAID_LEVEL_5, fw::RAID_LEVEL_6, fw::RAID_LEVEL_10};
        const uint8_t bLevel = abLevels[rngSeed() % 3];
        keepAlone = rngSeed() % 2 == 0;
        Start(bLevel, 0, keepAlone ? fw::POLICY_WRITE_BACK : fw::POLICY_WRITE_BACK | fw::POLICY_MIRROR);
        story = "seed " + std::to_string(GetParam()) + ", RAID " +
                std::to_string(bLevel == fw::RAID_LEVEL_10 ? 10 : bLevel) +
                (keepAlone ? ", write-back kept alone" : ", write-back off alone");
        model.assign(size_t(WindowOf(2 * kWritersPerSide)), 0);
        // The writes here are kept in `model`, not in the fixture's block
        // reference: the check of the drives looks at their redundancy only
        // (a RAID 10 pair's halves agree), not at zeros the reference holds.
        known.assign(known.size(), false);
    }

    dual::Side& SideOf(bool fB) { return fB ? *b : *a; }
    sim::FcHost& HostOf(bool fB) { return fB ? *hostB : *hostA; }

    static std::vector<uint8_t> Data(uint32_t stamp, uint64_t lba, uint32_t blocks) {
        std::vector<uint8_t> d(size_t(blocks) * kBlock);
        for (uint32_t b = 0; b < blocks; ++b) {
            uint8_t* p = d.data() + size_t(b) * kBlock;
            const uint64_t at = lba + b;
            for (uint32_t i = 0; i < kBlock; i += 8) {
                const uint64_t w = (uint64_t(stamp) << 32) ^ (at * 0x9E3779B97F4A7C15ull) ^ i;
                std::memcpy(p + i, &w, 8);
            }
        }
        return d;
    }
    // The stamp a block holds, from its first word (0 for a block never
    // written: zeros).
    static uint32_t StampOf(const uint8_t* p, uint64_t at) {
        uint64_t w = 0;
        std::memcpy(&w, p, 8);
        if (w == 0) return 0;
        return static_cast<uint32_t>((w ^ (at * 0x9E3779B97F4A7C15ull)) >> 32);
    }

    bool Overlaps(const Writer& w, uint64_t lba, uint32_t blocks) const {
        for (const auto& [tag, o] : outstanding.at(w.id)) {
            if (lba < o.lba + o.blocks && o.lba < lba + blocks) return true;
        }
        return false;
    }
    void Send(Writer& w, sim::FcHost& via, uint64_t lba, uint32_t blocks, uint32_t stamp, bool viaSurvivor) {
        sim::FcpCommand c;
        c.cdb = dual::Cdb16(fw::SCSI_WRITE16, lba, blocks);
        c.dataOut = Data(stamp, lba, blocks);
        const uint32_t tag = via.initiator().Submit(via.target(), c);
        outstanding[w.id][tag] = {lba, blocks, stamp, viaSurvivor};
        sentVia[w.id][tag] = &via;
    }
    void SendNew(Writer& w) {
        for (int tries = 0; tries < 50; ++tries) {
            const uint32_t blocks = 1 + static_cast<uint32_t>(rng() % 128);
            const uint64_t lba = w.window + rng() % (kWindowBlocks - blocks);
            if (Overlaps(w, lba, blocks)) continue;
            Send(w, *w.host, lba, blocks, ++stamps, false);
            return;
        }
    }
    // Takes in every answered write: GOOD ones become what their blocks
    // hold.  `alive` false: the writer's controller is gone, its
    // unanswered writes go again through `survivor`.
    void Collect(Writer& w) {
        auto& mine = outstanding[w.id];
        for (auto it = mine.begin(); it != mine.end();) {
            sim::FcHost& via = *sentVia[w.id][it->first];
            if (!via.initiator().Finished(it->first)) {
                ++it;
                continue;
            }
            const sim::FcpResult r = via.initiator().Result(it->first);
            via.initiator().Forget(it->first);
            const Outstanding o = it->second;
            sentVia[w.id].erase(it->first);
            it = mine.erase(it);
            if (r.outcome == Outcome::Done && r.status == 0) {
                for (uint32_t b = 0; b < o.blocks; ++b) model[o.lba + b] = o.stamp;
                ++acknowledged;
                if (cutDone && !o.viaSurvivor) ++ackedBeforeCutLate;
            } else {
                // Not done: a host sends it again (through the survivor
                // once its controller is gone).
                resend.push_back({w.id, o});
            }
        }
    }
    // Writes go on until `enough` holds, or until `untilNs`: each writer
    // keeps its depth of writes outstanding.
    void Drive(std::vector<Writer>& writers, uint64_t untilNs, sim::FcHost* survivor,
               const std::function<bool()>& enough) {
        (void)RunUntil(
            [&] {
                for (Writer& w : writers) {
                    Collect(w);
                    sim::FcHost& via = survivor != nullptr && w.board->poweredOff() ? *survivor : *w.host;
                    if (via.initiator().LoginState(via.target()) != sim::FcInitiator::Login::LoggedIn) continue;
                    for (auto rit = resend.begin(); rit != resend.end();) {
                        if (rit->first != w.id) {
                            ++rit;
                            continue;
                        }
                        Send(w, via, rit->second.lba, rit->second.blocks, rit->second.stamp, &via != w.host);
                        rit = resend.erase(rit);
                    }
                    if (&via != w.host) continue;   // a failed-over host only finishes its own
                    while (outstanding[w.id].size() < w.depth) SendNew(w);
                }
                return enough() || clock.Now() >= untilNs;
            },
            untilNs > clock.Now() ? untilNs - clock.Now() : 0);
    }
    // Every block of both windows reads back as the model has it: the
    // stamp of the last write acknowledged there (0: never written).
    void CheckThroughHost(sim::FcHost& host, const std::string& when) {
        for (unsigned id = 0; id < 2 * kWritersPerSide; ++id) {
            const uint64_t window = WindowOf(id);
            for (uint64_t lba = window; lba < window + kWindowBlocks; lba += 256) {
                if (std::all_of(model.begin() + lba, model.begin() + std::min<uint64_t>(lba + 256, window + kWindowBlocks),
                                [](uint32_t m) { return m == 0; })) {
                    continue;
                }
                const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(256, window + kWindowBlocks - lba));
                const sim::FcpResult r =
                    RunCommand(host, dual::Cdb16(fw::SCSI_READ16, lba, n), {}, n * kBlock, 60'000 * kMs);
                ASSERT_EQ(r.outcome, Outcome::Done) << story << ", " << when << ": read at " << lba << Consoles();
                ASSERT_EQ(r.status, 0) << story << ", " << when << ": read at " << lba << Consoles();
                for (uint32_t b = 0; b < n; ++b) {
                    const uint64_t at = lba + b;
                    if (unknown.count(at) != 0) continue;
                    const uint32_t got = StampOf(r.dataIn.data() + size_t(b) * kBlock, at);
                    ASSERT_EQ(got, model[at]) << story << ", " << when << ": block " << at
                                              << " lost its acknowledged write (reads stamp " << got << ")"
                                              << Consoles();
                }
            }
        }
    }

    // The survivor has noticed its partner gone and taken its work over:
    // the partner's writes and its own are on the drives and the
    // configuration saved, so it serves its hosts alone.
    static bool ServesAlone(bool fB) {
        return fB ? fw_b::fIsDualControllerActive() != fw::TRUE && fw_b::fIsHostWorkHeldForTakeover() != fw::TRUE &&
                        fw_b::fIsHostWorkHeldForGeneration() != fw::TRUE
                  : fw::fIsDualControllerActive() != fw::TRUE && fw::fIsHostWorkHeldForTakeover() != fw::TRUE &&
                        fw::fIsHostWorkHeldForGeneration() != fw::TRUE;
    }

    std::mt19937 rngSeed;
    std::mt19937 rng{99};
    bool keepAlone = false;
    std::string story;
    std::vector<uint32_t> model;
    std::map<uint64_t, bool> unknown;
    std::map<unsigned, std::map<uint32_t, Outstanding>> outstanding;
    std::map<unsigned, std::map<uint32_t, sim::FcHost*>> sentVia;
    std::vector<std::pair<unsigned, Outstanding>> resend;
    uint32_t stamps = 0;
    bool cutDone = false;
    unsigned ackedBeforeCutLate = 0;
};

TEST_P(PairCutUnderWrites, EveryAcknowledgedWriteOfTheCutControllerReadsBackThroughTheSurvivor) {
    const bool cutB = rngSeed() % 2 == 0;
    rng.seed(static_cast<uint32_t>(GetParam()) + 5u);
    std::vector<Writer> writers;
    for (unsigned id = 0; id < 2 * kWritersPerSide; ++id) {
        const bool onB = id % 2 == 1;
        writers.push_back({onB ? hostB.get() : hostA.get(), onB ? &b->board : &a->board, WindowOf(id),
                           1 + unsigned(rngSeed() % kMaxDepth), id});
    }
    // A steady load first, then the cut at a seeded moment of it.
    const unsigned cutAfter = kLoadWrites + rngSeed() % kLoadSpreadWrites;
    Drive(writers, clock.Now() + 60'000 * kMs, nullptr, [&] { return acknowledged >= cutAfter; });
    ASSERT_GE(acknowledged, cutAfter) << story << ": the writes stalled before the cut";
    story += std::string(", controller ") + (cutB ? "1" : "0") + " cut at " + std::to_string(clock.Now() / kMs) +
             " ms, " + std::to_string(acknowledged) + " writes in";
    SideOf(cutB).board.CutPower();
    cutDone = true;
    sim::FcHost& survivor = cutB ? *hostA : *hostB;
    // The hosts write on through the survivor; the cut one's host sends
    // its unanswered writes again through it.  Once the survivor serves
    // alone and has acknowledged every write sent again, its hosts write
    // on for a while.
    const auto resentAnswered = [&] {
        return resend.empty() && std::none_of(writers.begin(), writers.end(), [&](const Writer& w) {
                   return w.board->poweredOff() && !outstanding[w.id].empty();
               });
    };
    unsigned aloneFrom = UINT_MAX;
    Drive(writers, clock.Now() + kAfterMs * kMs, &survivor, [&] {
        if (aloneFrom == UINT_MAX && ServesAlone(!cutB) && resentAnswered()) aloneFrom = acknowledged;
        return aloneFrom != UINT_MAX && acknowledged >= aloneFrom + kAloneWrites;
    });
    EXPECT_NE(aloneFrom, UINT_MAX) << story << ": the survivor did not serve alone within " << kAfterMs << " ms";
    const unsigned tailFrom = acknowledged;
    Drive(writers, clock.Now() + kTailMs * kMs, nullptr, [&] { return acknowledged >= tailFrom + kTailWrites; });
    // Let every write still out end.
    ASSERT_TRUE(RunUntil(
        [&] {
            for (Writer& w : writers) Collect(w);
            return resend.empty() && std::all_of(writers.begin(), writers.end(),
                                                 [&](const Writer& w) { return outstanding[w.id].empty(); });
        },
        60'000 * kMs))
        << story;
    ASSERT_NO_FATAL_FAILURE(CheckThroughHost(survivor, "through the survivor"));
    ASSERT_NO_FATAL_FAILURE(Rejoin(SideOf(cutB), HostOf(cutB))) << story;
    ASSERT_NO_FATAL_FAILURE(CheckThroughHost(*hostA, "through controller 0 after the rejoin"));
    ASSERT_NO_FATAL_FAILURE(CheckThroughHost(*hostB, "through controller 1 after the rejoin"));
    ASSERT_TRUE(RunUntil([] { return dual::CachesWrittenOut(); }, 60'000 * kMs)) << story;
    // A write cut on its way to the drives left its rows to be made whole.
    ASSERT_NO_FATAL_FAILURE(CheckParityOnDrives(static_cast<uint32_t>(WindowOf(2 * kWritersPerSide) / kRowBlocks + 1)))
        << story;
    std::cout << story << ": " << acknowledged << " writes acknowledged\n";
}

INSTANTIATE_TEST_SUITE_P(Seeds, PairCutUnderWrites, ::testing::Range(1, 3));

}  // namespace

namespace {

// The writer is the LUN's master and its partner has no host I/O: it asks
// the partner for nothing, and its writes gather into streams (a write
// under 64 KiB the partner granted its rows joins none).
class PairStream : public dual::PairUnderWrites {
protected:
    // Controller 0 is the LUN's master once both are up; Controller 1's
    // read at its host's start told it of I/O there, which lapses once
    // Controller 1 has been idle a while.
    void StartMasterWriter() {
        Start(fw::RAID_LEVEL_5);
        SlowDrives(2000 * kMs);
        CountRowRequestsAt(b->board);
        RunUntil([] { return false; }, 6'000 * kMs);
    }
    // The row requests the board given receives from its partner, counted
    // in `asked`.
    void CountRowRequestsAt(sim::Board& board) {
        board.sasController().partnerCommandSeen = [this](const uint8_t* cdb) {
            asked += cdb[0] == fw::PARTNER_TYPED_MESSAGE && cdb[1] == fw::PARTNER_MESSAGE_STRIPE_ACCESS ? 1 : 0;
        };
    }
    // A write of `blocks` blocks of a pattern of `seed`, sent through
    // Controller 0: its tag.
    uint32_t Send(uint64_t lba, uint32_t blocks, uint8_t seed, std::vector<uint8_t>& d) {
        d.resize(size_t(blocks) * kBlock);
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed + i / kBlock * 7 + i);
        sim::FcpCommand c;
        c.cdb = dual::Cdb16(fw::SCSI_WRITE16, lba, blocks);
        c.dataOut = d;
        return hostA->initiator().Submit(hostA->target(), c);
    }
    // One write through Controller 0, run to its answer (GOOD expected).
    void Write(uint64_t lba, uint32_t blocks, uint8_t seed) {
        std::vector<uint8_t> d;
        const uint32_t tag = Send(lba, blocks, seed, d);
        ASSERT_TRUE(RunUntil([&] { return hostA->initiator().Finished(tag); }, 20'000 * kMs))
            << "the write at " << lba << " never answered";
        EXPECT_EQ(hostA->initiator().Result(tag).status, 0);
        std::copy(d.begin(), d.end(), expected.begin() + lba * kBlock);
    }
    // Blocks 0-399 read through the host given hold what was written.
    void CheckFirstBlocks(sim::FcHost& host) {
        for (uint64_t lba = 0; lba < 400; lba += 100) {
            const sim::FcpResult r = RunCommand(host, dual::Cdb16(fw::SCSI_READ16, lba, 100), {}, 100 * kBlock, 60'000 * kMs);
            ASSERT_EQ(r.status, 0);
            for (uint32_t b = 0; b < 100; ++b) {
                EXPECT_TRUE(std::equal(r.dataIn.begin() + size_t(b) * kBlock, r.dataIn.begin() + size_t(b + 1) * kBlock,
                                       expected.begin() + (lba + b) * kBlock))
                    << "block " << lba + b;
            }
        }
    }
    unsigned asked = 0;
};

// A write that continues another's stream beyond its buffer lands partly in
// the stream's buffer and partly in its own: both parts reach the partner
// where they belong, and the survivor writes both out.
TEST_F(PairStream, AContinuedStreamReadsBackThroughTheSurvivor) {
    StartMasterWriter();
    ASSERT_NO_FATAL_FAILURE(Write(10, 8, 1));
    ASSERT_NO_FATAL_FAILURE(Write(18, 300, 2));
    ASSERT_NO_FATAL_FAILURE(Write(318, 40, 3));
    ASSERT_EQ(asked, 0u) << "the writer asked its partner for rows";
    a->board.CutPower();
    SlowDrives(0);
    CheckFirstBlocks(*hostB);
}

// A piece that joins a stream whose head the partner already holds a copy
// of, as the partner goes, is written through with its head: the head,
// answered long ago, brings the piece's answer when it is on the drives.
TEST_F(PairStream, APieceJoiningAnAnsweredHeadAsThePartnerGoesIsAnswered) {
    StartMasterWriter();
    ASSERT_NO_FATAL_FAILURE(Write(10, 8, 1));
    b->board.CutPower();
    ASSERT_NO_FATAL_FAILURE(Write(18, 8, 2));
    ASSERT_EQ(asked, 0u) << "the writer asked its partner for rows";
    SlowDrives(0);
    CheckFirstBlocks(*hostA);
}

// Controller 1 is not the LUN's master: it asks its partner for the rows of
// every write.  Its 64 KiB writes, sent together, still gather into a
// stream and reach the drives as whole rows, nothing read first; cut with
// its partner while another such stream is under way, it loses none it
// answered.
TEST_F(PairStream, LargeWritesThePartnerGrantsRowsToGatherIntoAStream) {
    Start(fw::RAID_LEVEL_5);
    CountRowRequestsAt(a->board);
    const auto driveReads = [this] {
        uint64_t n = 0;
        for (unsigned d = 1; d <= bDrives; ++d) {
            n += chassis.DriveAt(d)->CommandCount(fw::SCSI_READ10) + chassis.DriveAt(d)->CommandCount(fw::SCSI_READ16);
        }
        return n;
    };
    const uint64_t readsBefore = driveReads();
    // Four rows of three 64-block chunks.
    for (uint32_t k = 0; k < 6; ++k) SendWrite(*hostB, b->board, uint64_t(k) * 128, 128);
    ASSERT_NO_FATAL_FAILURE(Settle(20'000 * kMs));
    EXPECT_EQ(acknowledged, 6u);
    EXPECT_GT(asked, 0u) << "Controller 1 asked its partner for no rows";
    ASSERT_TRUE(RunUntil([] { return dual::CachesWrittenOut(); }, 60'000 * kMs));
    EXPECT_EQ(driveReads() - readsBefore, 0u) << "the writes went to the drives row by row as they came";
    ASSERT_NO_FATAL_FAILURE(CheckThrough(*hostA));

    SlowDrives(200 * kMs);
    for (uint32_t k = 6; k < 12; ++k) SendWrite(*hostB, b->board, uint64_t(k) * 128, 128);
    const uint32_t third = inFlight[2].tag;
    ASSERT_TRUE(RunUntil([&] { return hostB->initiator().Finished(third); }, 20'000 * kMs));
    a->board.CutPower();
    b->board.CutPower();
    ASSERT_NO_FATAL_FAILURE(Settle(1000 * kMs));
    SlowDrives(0);
    ASSERT_NO_FATAL_FAILURE(RestartBothAndReadEverythingBack());
}

// The partner's copy of a stream's first piece is lost on the link (and
// asked again later), so the next piece's copy is done first.  A head's
// journal slot counts the stream's data from its start: that piece waits
// for the one ahead of it before it is answered from the journal.
class PairStreamCopyLost : public PairStream {
protected:
    struct Sent {
        uint64_t lba;
        std::vector<uint8_t> data;
        uint32_t tag;
    };
    // Writes following on from 10, sent at once, the first piece's copy
    // lost: a head and three pieces, or those given (one past the head's
    // buffer is a continuation).
    void SendStream(std::vector<uint32_t> sizes = {8, 12, 16, 20}) {
        StartMasterWriter();
        a->board.sasController().linkFaults.lose = [this](const uint8_t* cdb) {
            if (lost || cdb[0] != fw::PARTNER_TYPED_MESSAGE || cdb[1] != fw::PARTNER_MESSAGE_MIRROR_DATA) return false;
            return lost = true;
        };
        uint64_t lba = 10;
        for (size_t n = 0; n < sizes.size(); lba += sizes[n], ++n) {
            Sent w{lba, {}, 0};
            w.tag = Send(lba, sizes[n], static_cast<uint8_t>(n * 13), w.data);
            sent.push_back(std::move(w));
        }
    }
    bool Answered(size_t n) {
        return hostA->initiator().Finished(sent[n].tag) && hostA->initiator().Result(sent[n].tag).status == 0;
    }
    // Every write in `answered` reads back through the host given.
    void CheckAnswered(sim::FcHost& host, const std::vector<bool>& answered) {
        for (size_t n = 0; n < sent.size(); ++n) {
            if (!answered[n]) continue;
            const uint32_t blocks = uint32_t(sent[n].data.size() / kBlock);
            const sim::FcpResult r =
                RunCommand(host, dual::Cdb16(fw::SCSI_READ16, sent[n].lba, blocks), {}, blocks * kBlock, 60'000 * kMs);
            ASSERT_EQ(r.status, 0);
            EXPECT_EQ(r.dataIn, sent[n].data) << "the answered write at " << sent[n].lba;
        }
    }
    // Both controllers cut the moment the third write is answered: every
    // write answered reads back (the others may or may not be on the
    // drives).
    void CutBothAsTheThirdIsAnswered() {
        ASSERT_TRUE(RunUntil([&] { return hostA->initiator().Finished(sent[2].tag); }, 120'000 * kMs));
        a->board.sasController().linkFaults.lose = nullptr;
        ASSERT_TRUE(lost);
        ASSERT_EQ(asked, 0u) << "the writer asked its partner for rows";
        std::vector<bool> answered;
        for (size_t n = 0; n < sent.size(); ++n) answered.push_back(Answered(n));
        a->board.CutPower();
        b->board.CutPower();
        SlowDrives(0);
        ASSERT_NO_FATAL_FAILURE(RestartBoth());
        CheckAnswered(*hostA, answered);
    }
    std::vector<Sent> sent;
    bool lost = false;
};

TEST_F(PairStreamCopyLost, APieceCopiedFirstIsAnsweredAfterThePieceBeforeIt) {
    SendStream();
    CutBothAsTheThirdIsAnswered();
}

// The third write runs past the head's buffer: its share of that buffer
// is journalled after the piece before it.
TEST_F(PairStreamCopyLost, AContinuationCopiedFirstIsAnsweredAfterThePieceBeforeIt) {
    SendStream({8, 8, 300, 8});
    CutBothAsTheThirdIsAnswered();
}

// The partner goes while the second piece waits for the first: the first
// piece's copy never comes, and the pieces after it are written through
// with their head.  Each write is answered and reads back.
TEST_F(PairStreamCopyLost, PiecesWaitingForALostCopyAreWrittenThroughWhenThePartnerGoes) {
    SendStream();
    ASSERT_TRUE(RunUntil([&] { return lost && Answered(0); }, 20'000 * kMs));
    RunUntil([] { return false; }, 100 * kMs);
    ASSERT_FALSE(hostA->initiator().Finished(sent[2].tag));
    a->board.sasController().linkFaults.lose = nullptr;
    b->board.CutPower();
    SlowDrives(0);
    ASSERT_TRUE(RunUntil([&] { return Answered(1) && Answered(2) && Answered(3); }, 60'000 * kMs))
        << "a piece never answered" << Consoles();
    CheckAnswered(*hostA, std::vector<bool>(sent.size(), true));
}

}  // namespace

}  // namespace pair_cut_under_writes_test
}  // namespace
