// Two hosts, one on each controller of a pair, reading and writing every
// LUN at once: each keeps a few commands out, none on blocks another
// command out holds, so the last write answered GOOD on a block is what a
// read of it must return.  Every read is checked against that, block by
// block, as it is answered; what was wrong is kept with when it was (board
// time, and how long after the last marked moment: a save, a cut).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../system/road_config.h"
#include "harness/dual_pair.h"
#include "hw/scsi.h"
#include "sim/clock.h"
#include "sim/fc_host.h"

namespace dual {

class LunTraffic {
public:
    static constexpr uint32_t kBlock = roadtest::kBlock;

    LunTraffic(unsigned depth, uint32_t maxBlocks, uint32_t seed) : m_depth(depth), m_maxBlocks(maxBlocks) {
        rng.seed(seed);
    }

    // Host h sends through controller h; the LUNs' blocks hold zeros now.
    void Start(sim::FcHost& a, sim::FcHost& b, const sim::Clock& clock, const std::vector<uint64_t>& lunBlocks) {
        m_hosts[0] = &a;
        m_hosts[1] = &b;
        m_clock = &clock;
        luns.clear();
        for (uint64_t n : lunBlocks) AddLun(n);
        for (unsigned h = 0; h < 2; ++h) {
            m_hosts[h]->initiator().onCompletion = [this, h](uint32_t tag, sim::FcpResult& r) { Answered(h, tag, r); };
        }
    }
    void Stop() {
        for (sim::FcHost* host : m_hosts) {
            if (host != nullptr) host->initiator().onCompletion = nullptr;
        }
    }
    // A LUN more (a logical drive just made, its blocks zeros or not
    // known), or one made anew; or one left alone from now on (its logical
    // drive about to go).
    void AddLun(uint64_t blocks, bool zeros = true) { SetLun(uint16_t(luns.size()), blocks, zeros); }
    void SetLun(uint16_t lun, uint64_t blocks, bool zeros) {
        if (luns.size() <= lun) luns.resize(size_t(lun) + 1);
        Lun& l = luns[lun];
        l = Lun{};
        l.model.assign(size_t(blocks) * kBlock, 0);
        l.prior.assign(size_t(blocks) * kBlock, 0);
        l.known.assign(size_t(blocks), zeros);
        l.writtenNs.assign(size_t(blocks), 0);
        l.writtenBy.assign(size_t(blocks), 0xFF);
    }
    void Retire(uint16_t lun) { luns[lun].retired = true; }
    // The LUN grew into blocks that hold zeros.
    void Grow(uint16_t lun, uint64_t blocks) {
        Lun& l = luns[lun];
        l.model.resize(size_t(blocks) * kBlock, 0);
        l.prior.resize(size_t(blocks) * kBlock, 0);
        l.known.resize(size_t(blocks), true);
        l.writtenNs.resize(size_t(blocks), 0);
        l.writtenBy.resize(size_t(blocks), 0xFF);
    }

    // Host h sends commands again while `sending[h]`.
    void TopUp(const bool sending[2]) {
        for (unsigned h = 0; h < 2; ++h) {
            if (!sending[h]) continue;
            for (int tries = 0; out[h].size() < m_depth && budget != 0 && tries < 16; ++tries) {
                const uint16_t lun = static_cast<uint16_t>(rng() % luns.size());
                const Lun& l = luns[lun];
                if (l.retired) continue;
                const uint64_t size = l.known.size();
                const uint32_t blocks = 1 + uint32_t(rng() % std::min<uint64_t>(m_maxBlocks, size));
                const uint64_t lba = rng() % (size - blocks + 1);
                if (Busy(lun, lba, blocks)) continue;
                Out o{lun, lba, blocks, rng() % 2 == 0, {}, m_clock->Now()};
                sim::FcpCommand c;
                c.lun = lun;
                c.cdb = Cdb16(o.write ? fw::SCSI_WRITE16 : fw::SCSI_READ16, lba, blocks);
                if (o.write) {
                    o.data.resize(size_t(blocks) * kBlock);
                    for (uint8_t& x : o.data) x = static_cast<uint8_t>(rng());
                    c.dataOut = o.data;
                } else {
                    c.dataInLength = blocks * kBlock;
                }
                const uint32_t tag = m_hosts[h]->initiator().Submit(m_hosts[h]->target(), c);
                // A port gone dark refuses it at once: nothing was done.
                if (m_hosts[h]->initiator().Finished(tag)) {
                    m_hosts[h]->initiator().Forget(tag);
                    break;
                }
                out[h].emplace(tag, std::move(o));
                --budget;
            }
        }
    }
    // The answered commands' slots given back (not from inside an answer).
    void Forget() {
        for (unsigned h = 0; h < 2; ++h) {
            for (uint32_t tag : m_answered[h]) m_hosts[h]->initiator().Forget(tag);
            m_answered[h].clear();
        }
    }
    bool Idle(unsigned h) const { return out[h].empty(); }

    // Every block of every LUN read back through host h, the reads run one
    // at a time: how many were checked, and a description of the first
    // that was wrong ("" when none).
    std::string ReadAllThrough(unsigned h, const std::function<sim::FcpResult(const sim::FcpCommand&)>& run) {
        for (uint16_t lun = 0; lun < luns.size(); ++lun) {
            Lun& l = luns[lun];
            if (l.retired) continue;
            for (uint64_t lba = 0; lba < l.known.size(); lba += 128) {
                const uint32_t blocks = uint32_t(std::min<uint64_t>(128, l.known.size() - lba));
                sim::FcpCommand c;
                c.lun = lun;
                c.cdb = Cdb16(fw::SCSI_READ16, lba, blocks);
                c.dataInLength = blocks * kBlock;
                sim::FcpResult r = run(c);
                for (int i = 0; i < 3 && UnitAttention(r); ++i) r = run(c);
                if (r.outcome != sim::FcpResult::Outcome::Done || r.status != 0) {
                    return "host " + std::to_string(h) + " lun " + std::to_string(lun) + " read of " +
                           std::to_string(lba) + "+" + std::to_string(blocks) + " answered " +
                           (r.outcome == sim::FcpResult::Outcome::Done ? "status " + std::to_string(r.status) +
                                                                             SenseKey(r)
                                                                       : std::string("no status"));
                }
                const std::string wrong = Compare(h, lun, lba, blocks, r.dataIn, m_clock->Now(), m_clock->Now());
                if (!wrong.empty()) return wrong;
            }
        }
        return "";
    }

    // The moment later failures are timed from.
    void Mark(const std::string& what) {
        m_mark = what;
        m_markNs = m_clock->Now();
    }

    struct Out {
        uint16_t lun;
        uint64_t lba;
        uint32_t blocks;
        bool write;
        std::vector<uint8_t> data;
        uint64_t sentNs;
    };
    struct Lun {
        std::vector<uint8_t> model;   // what the last acknowledged write left
        std::vector<uint8_t> prior;   // what the write before it left
        std::vector<bool> known;      // a write that failed or never ended leaves a block unknown
        std::vector<uint64_t> writtenNs;   // when the last acknowledged write of a block was answered, and by whom
        std::vector<uint8_t> writtenBy;
        bool retired = false;
    };
    std::vector<Lun> luns;
    std::map<uint32_t, Out> out[2];
    std::vector<std::string> wrong;   // reads that returned what was not written last
    std::mt19937 rng;
    // Commands the hosts may still send: a wait for something slow (a
    // rebuild) is bounded by commands, not by how long it takes.
    uint64_t budget = UINT64_MAX;
    uint64_t reads = 0, blocksChecked = 0, writes = 0, acknowledged = 0, failed = 0, unanswered = 0;
    // The longest a command waited for its answer (board time, from when
    // it was sent), since the count was last set to 0, and which it was.
    uint64_t longestNs = 0;
    std::string longest;

private:
    static bool UnitAttention(const sim::FcpResult& r) {
        return r.outcome == sim::FcpResult::Outcome::Done && r.status == fw::SCSI_STATUS_CHECK_CONDITION &&
               r.sense.size() > 2 && (r.sense[2] & 0x0F) == fw::SENSE_UNIT_ATTENTION;
    }
    static std::string SenseKey(const sim::FcpResult& r) {
        if (r.sense.size() < 14) return "";
        return " sense " + std::to_string(r.sense[2] & 0x0F) + "/" + std::to_string(r.sense[12]) + "/" +
               std::to_string(r.sense[13]);
    }
    std::string Compare(unsigned h, uint16_t lun, uint64_t lba, uint32_t blocks, const std::vector<uint8_t>& data,
                        uint64_t sentNs, uint64_t nowNs) {
        const Lun& l = luns[lun];
        ++reads;
        for (uint32_t k = 0; k < blocks; ++k) {
            const size_t x = size_t(lba) + k;
            if (!l.known[x]) continue;
            ++blocksChecked;
            const auto got = data.begin() + ptrdiff_t(k) * kBlock;
            const auto want = l.model.begin() + ptrdiff_t(x) * kBlock;
            if (std::equal(got, got + kBlock, want)) continue;
            const bool fPrior = std::equal(got, got + kBlock, l.prior.begin() + ptrdiff_t(x) * kBlock);
            const bool fZeros = std::all_of(got, got + kBlock, [](uint8_t c) { return c == 0; });
            std::string whose;
            for (uint16_t m = 0; m < luns.size() && whose.empty() && !fPrior && !fZeros; ++m) {
                for (size_t y = 0; y < luns[m].known.size(); ++y) {
                    if (std::equal(got, got + kBlock, luns[m].model.begin() + ptrdiff_t(y) * kBlock)) {
                        whose = " (what lun " + std::to_string(m) + " block " + std::to_string(y) + " holds)";
                        break;
                    }
                }
            }
            return "host " + std::to_string(h) + " lun " + std::to_string(lun) + " block " + std::to_string(x) +
                   " (read " + std::to_string(lba) + "+" + std::to_string(blocks) + ", sent at " +
                   std::to_string(sentNs / 1'000'000) + " ms, answered at " + std::to_string(nowNs / 1'000'000) +
                   " ms, " + std::to_string((int64_t(nowNs) - int64_t(m_markNs)) / 1'000'000) + " ms after " + m_mark +
                   ") returned " + (fPrior ? "the write before the last" : fZeros ? "zeros" : "other data") + whose +
                   (l.writtenBy[x] == 0xFF ? ", never written"
                                            : ", last written through controller " + std::to_string(l.writtenBy[x]) +
                                                  " at " + std::to_string(l.writtenNs[x] / 1'000'000) + " ms");
        }
        return "";
    }
    // A write's blocks are in the model once answered GOOD; one that
    // failed or ended unanswered may or may not be on the drives.
    void Answered(unsigned h, uint32_t tag, sim::FcpResult& r) {
        auto it = out[h].find(tag);
        if (it == out[h].end()) return;
        const Out& o = it->second;
        Lun& l = luns[o.lun];
        const bool good = r.outcome == sim::FcpResult::Outcome::Done && r.status == 0;
        const bool refused = UnitAttention(r);
        if (r.outcome != sim::FcpResult::Outcome::Done) ++unanswered;
        if (r.outcome == sim::FcpResult::Outcome::Done && m_clock->Now() - o.sentNs > longestNs) {
            longestNs = m_clock->Now() - o.sentNs;
            longest = "host " + std::to_string(h) + (o.write ? " write" : " read") + " lun " + std::to_string(o.lun) +
                      " sent at " + std::to_string(o.sentNs / 1'000'000) + " ms, answered status " +
                      std::to_string(r.status) + SenseKey(r) + " after " + std::to_string(longestNs / 1'000'000) +
                      " ms";
        }
        if (o.write) {
            ++writes;
            if (good) {
                ++acknowledged;
                for (uint32_t k = 0; k < o.blocks; ++k) {
                    const size_t x = size_t(o.lba) + k;
                    std::copy_n(l.model.begin() + ptrdiff_t(x) * kBlock, kBlock, l.prior.begin() + ptrdiff_t(x) * kBlock);
                    l.known[x] = true;
                    l.writtenNs[x] = m_clock->Now();
                    l.writtenBy[x] = uint8_t(h);
                }
                std::copy(o.data.begin(), o.data.end(), l.model.begin() + ptrdiff_t(o.lba) * kBlock);
            } else if (!refused) {
                ++failed;
                for (uint32_t k = 0; k < o.blocks; ++k) l.known[size_t(o.lba) + k] = false;
            }
        } else if (good) {
            const std::string w = Compare(h, o.lun, o.lba, o.blocks, r.dataIn, o.sentNs, m_clock->Now());
            if (!w.empty()) wrong.push_back(w);
        }
        m_answered[h].push_back(tag);
        out[h].erase(it);
    }
    bool Busy(uint16_t lun, uint64_t lba, uint32_t blocks) const {
        for (const auto& m : out) {
            for (const auto& [tag, o] : m) {
                if (o.lun == lun && lba < o.lba + o.blocks && o.lba < lba + blocks) return true;
            }
        }
        return false;
    }

    sim::FcHost* m_hosts[2] = {nullptr, nullptr};
    std::vector<uint32_t> m_answered[2];
    const sim::Clock* m_clock = nullptr;
    unsigned m_depth;
    uint32_t m_maxBlocks;
    std::string m_mark = "the start";
    uint64_t m_markNs = 0;
};

}  // namespace dual
