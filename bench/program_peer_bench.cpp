// The controller program as `make run` starts it (the wall clock, its iSCSI
// portal on the loopback), serving a RAID 0, a RAID 5 and a RAID 6 logical
// drive on memory-backed drives, arrays as the console makes them (its
// cache policy and write-back threshold, initialised), against a generic
// iSCSI target (Debian's tgt, its logical unit a file in RAM) started by
// this benchmark: the same client, the same loads (4 KiB random and 64 KiB
// sequential reads and writes; one host with 1, 8 and 32 commands
// outstanding, and 64 hosts with one each), after a warm-up, in rounds of
// at least 5 s alternated between them.  A plain socket echo of the same
// sizes is the loopback's ceiling.  Before the loads each target's unit is
// written once end to end (64 KiB sequential writes, 8 outstanding) into
// drive images and a file that hold nothing yet: a new array's first fill,
// a user's first job, reported as the rate of the whole pass.  Then each
// is written end to end once more, each program started again on the
// images its fill left first (what a user meets the day after the fill):
// the rewrite row, each start's time beside it.
//
// What users get is what a round sustains after its first second: the
// write-back cache takes a burst of writes at first and then only as many
// as reach the drives, so the first second is reported apart.  Each figure
// is the median of the rounds, on a line of its own with its unit and what
// it is compared with, and the machine's load average while it was taken:
// the ratios hold only at the load they were measured at.
//
//   program_peer_bench [--images DIR] [--unit MIB] [CONTROLLER [SECONDS-A-ROUND [ROUNDS [LOAD[/SHAPE]]]]]
//
// The images (every drive's, tgt's file, the boards' memory) go in a
// directory of their own made in DIR (/dev/shm unless told), removed at the
// end; each logical unit is MIB mebibytes (512 unless told), the span the
// loads cover.  At most the directory holds some 5.3 units (tgt's one, the
// three arrays' 1, 1.33 and 2 on four drives) and 95 MiB a program (its
// board's memory, the room its drives ready ahead), the programs' share
// twice with two builds: 3.0 GiB at 512 MiB units, 0.95 GiB at 128
// (measured: 967 MiB).
// Only on a RAM file system does the drive model map its images (see
// sim/drive_medium.cpp): elsewhere each transfer is a system call, and the
// figures, which name the directory and its file system, are another
// machine's.
// LOAD picks the loads whose names hold it, and SHAPE the shapes whose
// line holds it ("4 KiB write/64 hosts", "4 KiB read/depth  1"): one
// load under one shape, e.g. while a profiler watches the program.  The
// first fill and the rewrite run together ("fill" or "rewrite" picks
// both), followed by each target's processor idle.
// CONTROLLER may be two programs, "BEFORE,AFTER": each serves the three
// arrays (the second's marked "*"), so a change is weighed in one run.
//
//   program_peer_bench [--images DIR] CONTROLLER raid6 [SECONDS [ROUNDS [PORT]]]
//
// runs only a RAID 6 missing a member beside a healthy one, no tgt (see
// RaidSixBeside).  December 2026, Release build, three runs of 3 rounds of
// 8 s each at load 5-10, before (the tree this began from) -> after a read
// on the array missing a member stopped waiting for writes of other blocks
// of its rows:
// 0.94 / 0.74 / 0.81 -> 0.89 / 1.01 / 0.90 of the healthy array's commands
// a second (2,100-2,500 healthy), its rounds 0.79-1.11 either way: at
// such a load one run's ratio says little.  The longest command 37-169 ms
// on both arrays before and after: the stalls of seconds the issue saw
// are gone.
//
// Each round line also counts the commands over 10 ms and gives the 99th
// percentile, and a third turn runs the same loop against a socket echo:
// the host's own floor.  December 2026, Release builds of one tree, seven
// runs of 3 rounds of 6 s at load 3-9 on the shared 8-processor virtual
// machine: 99 in 100 commands within 1.6-1.8 ms (healthy) and 1.9-3.1 ms
// (missing a member); 31-91 and 28-107 commands over 10 ms a run, the
// longest 43-275 ms; the echo, in the same runs, 16-61 round trips over
// 10 ms, the longest 41-113 ms, and its rate moved from 92,000 to 10,000
// a second between runs.  A trace inside the program put every slow
// command it saw on the host: a gap of 10-75 ms in which the board did
// nothing (its time moved by microseconds) while the program either
// waited on the host's run queue or stood still with its processor time
// still counting (a virtual processor the hypervisor did not run: a loop
// of clock reads with no system call, pinned to a processor, sees gaps of
// 3-37 ms, often on two processors at once), or a sleep of 0.03-0.5 ms
// that ended 10-75 ms late.  The board's own time for a command went past
// 4 ms for 1 command in 600 to 4,000 (up to 14 ms); each such slow one
// traced ended with the board 7-27 ms behind the wall clock: the host had
// not run it.
//
// `make bench` installs tgt (scripts/install-deps --bench); tgtd runs as a
// child of this benchmark on a control port no other tgtd holds, is driven
// only while it is the one holding it, and is ended with the benchmark.
//
// Notes, native 64-bit Release build, December 2026, on a shared virtual
// machine of 8 processors at load 21-32 (rounds of 2 s, 3 of them; at
// such a load tgt's own figures move by 2-3x between runs and a ratio's
// rounds by as much, so one run's ratio says little on its own).
// 4 KiB random, ratio to tgt, RAID 0 / 5 / 6, three runs (two before the
// back-off's release stopped walking a LUN's whole list, one after):
//   write depth 1    3.23/2.75/2.23  1.37/1.24/1.12  after 1.48/1.30/0.81
//   write depth 32   2.88/1.85/1.62  2.44/1.34/1.32  after 3.09/1.47/1.40
//   write 64 hosts   1.79/1.40/1.08  0.90/0.69/0.60  after 1.07/0.72/0.80
//   read depth 1     3.67/3.69/3.20                  after 0.86/0.87/0.84
//   read depth 32    4.85/4.98/4.81                  after 3.39/3.22/3.49
//   read 64 hosts    2.42/2.18/1.69                  after 0.88/0.75/0.93
// (reads did not change between the runs: tgt got 1,754-9,428 IOPS in
// the first and 8,767-15,805 in the last).
// Depth-1 latency (mean, RAID 0): writes 118-152 us before, 109-123 us
// after, against tgt's 162-480 us in the same runs; 99 in 100 writes
// within 280-500 us, the longest 6-12 ms, tgt's longest 12-37 ms: at this
// load the tail is the machine's.  A read at depth 1 cannot come under
// the drive model's 90 us (tgt answers from a RAM file): 132 us against
// tgt's 114 us when tgt had the machine to itself.  64 KiB sequential
// reads at depth 1 take 930-975 us, the drive's 690 us and the rest (the
// "drives" line: 95 MB/s is the most one read at a time gets, and the
// program got 67-70); no wait on the 1 ms tick shows in the mean.
// With 64 hosts tgt and the program both stay far under a socket echo
// with the program about half idle: that shape is held by something else
// than the program's processor (the client's poll over 64 sockets at
// each answer is one suspect), left for a quiet machine to tell.
// Profile at depth 32 (4 KiB random writes, RAID 0; `perf record -e
// cpu-clock -g -p` on the program for 15 s, this machine counts no
// instructions): no function of the program above 3 %.  Before: the
// back-off's release (`FlagLunOutstandingWrites`) 2.7 %, the outstanding
// tree's refresh 2.4 %, the drive model's block store 2.1 %, the write
// sort's parked search 1.5 %, the page map's long-run search 1.4 %
// (`FindLongRunIn`, 27-31 % a wave ago), the interrupt controller's writes
// 1.4 %; after, the release 0.02 % and the rest as before.  The largest
// share is the kernel's (about 40 %, most of it in system calls entered
// and left, which this virtual machine books to `pvm_irq_enable`, 13-16
// %): the drive model's pwrite, pread and, on RAID 5 and 6, lseek on its
// files in /dev/shm (this bench's writes all carry one byte, so half the
// parity blocks it writes are zeros, which the model looks up as holes),
// and the portal's send, recv and ppoll.
// December 2026, a later session, load 11-17 (rounds of 2 s, 3 of them),
// 4 KiB random, ratio to tgt, RAID 0 / 5 / 6, before -> after the portal's
// look to send stopped reading every host and the client stopped clearing
// 256 KiB at each read and polling 64 sockets at each answer:
//   write depth 1    3.02/2.44/2.31 -> 2.19/1.33/1.29 (tgt 2.7k -> 4.0k)
//   write depth 32   2.19/1.37/1.14 -> 1.41/1.54/1.36
//   write 64 hosts   1.18/0.80/0.69 -> 1.07/0.59/0.60 (tgt 10.6k -> 17.9k)
//   read depth 1     1.87/1.90/1.73 -> 2.60/2.29/2.64
//   read depth 32    2.61/3.50/2.83 -> 2.97/2.65/2.87
//   read 64 hosts    0.96/0.99/0.98 -> 2.06/1.94/2.05
// One run at this load says little alone: RAID 0 at depth 32 gave 1.97 and
// 3.17 in two other runs of the same build.  At 64 hosts the client was
// the limit for both targets (tgt and the
// program alike near 15k reads a second whatever either did); once it was
// not, tgt's 64-host writes rose by 60 % and the program's RAID 0 reads
// doubled.  The RAID 5 and 6 writes with 64 hosts stay near 10.5-13k a
// second, 0.6-0.85x tgt's 12-18k: the program is 70-80 % of a processor
// there (all the machine gives it at this load) and a write costs it about
// 69 us of processor against RAID 0's 33 us and tgt's 44 us.  Its profile
// (perf record -g, 45 s): the kernel 47 % (the portal's send to 64 sockets
// with the loopback's delivery 19 %, the drive model's pwrite 10 % and
// pread 10 %, lseek 7 % for the parity blocks of zeros this bench's
// one-byte data makes, ppoll 7 %), the C library 14 %, the program 38 %
// with no function above 2 % (the XOR engine model 2 %).  What a RAID 5
// write adds to RAID 0's is the drive model's two reads, second write and
// hole look-up, a system call each on the drive image: that, not the
// firmware, stands between it and tgt's one write to a RAM file.
// Depth-1 writes (RAID 0, 113-170 us against tgt's 189-374 us at this
// load; the modelled floor is 21 us): the program runs its main loop
// without sleeping while a command is open, and on the wall clock a
// write-back write stays on the optimisation queue until 450 later
// commands on its LUN or 3.5 s (the console's level 4), so at depth 1
// some 300-360 writes sit there (a build that counted them: 355 on
// average at a walk, a walk every 3 main-loop cycles) and each walk of
// the queue (at every change of its inputs) takes them all: the queue's
// peek, walk and rank-load checks are 40 % of the program's time at depth
// 1, about 10 us a main-loop cycle.  Board time is not what holds it: idle steps carry
// the board to its 1 ms lead between commands and the program sleeps 12 %
// of the wall clock, waiting for the host.
// On a quieter moment (load 4.4-7.6, rounds of 3 s): reads at depth 1
// 119-124 us against tgt's 92 us (0.74-0.78x): tgt's RAM file answers
// sooner than the drive model's 90 us for a 4 KiB read, so a read that
// reaches a drive cannot match it, and the program adds little to the
// drive and the loopback's round trip (a socket echo's 39 us then).
// Writes at depth 1 126 / 172 / 149 us (RAID 0 / 5 / 6), tgt's 404 us,
// 99 in 100 within 344-683 us: 105 us above the floor on RAID 0, the
// optimisation walk above and the loopback's round trip between them.
// 64 KiB reads at depth 1 (954-977 us, 1,050 a second): no wait on the
// tick.  The board's time per read equals the wall clock's (the board at
// its lead), and is the drive's 690 us, the host link's 164 us (4 Gb/s)
// and about 100 us of the firmware's own modelled accesses; the program
// sleeps 89 % of the time.  The "drives" line now adds the host link's
// time: 77 MB/s at depth 1, the program's 67-69.
// Instructions, this session (bench/count-instructions, the tree before it
// and after, the same compiler): a cached write along the road 38,677
// spread and 21,730 sequential, a restart 108,990,815, an idle tick 3,600,
// before and after alike (nothing on those roads changed).
// Instructions (bench/count-instructions, the same build before and after
// the change): a cached 4 KiB write along the road (host_road_bench)
// 38,610 -> 38,557 spread, 21,712 -> 21,719 sequential (the check each
// leaving write makes); a restart about 108.99 million and an idle tick
// 3,600 both times.  The 32-bit build before the move counted a restart
// at about 88 million and an idle tick at 4,400.
// December 2026, a quieter machine (load 0.6-3.5, rounds of 5 s, 3 of
// them; tgt's own figures still moved by 1.5-2x between runs of minutes
// apart).  4 KiB random writes, ratio to tgt, RAID 0 / 5 / 6, at the start
// of the session -> after the four changes below:
//   write depth 1    0.52/0.45/0.58 -> 1.02/0.88/0.82 (239/274/215 us ->
//                    86/100/108 us, tgt's 124 and 88 us)
//   write depth 8    0.68/0.59/0.52 -> 0.95/0.74/0.62
//   write depth 32   1.47/0.95/0.84 -> 1.78/0.95/0.87
//   write 64 hosts   1.42/0.87/0.67 -> 1.20/0.83/0.70
// After, reads: depth 1 0.78 (113 us against tgt's 88: a drive's 90 us is
// in every read that reaches one), depth 8 1.27-1.36, depth 32 2.57-2.79,
// 64 hosts 1.79-1.91.
//  - The optimisation walk waits, where only sequence windows held its
//    writes, for what can let one go (a write joining, the tick, a
//    hold-release flag, a LUN's sequence reaching a window, an array's
//    load), and weighs an array's load once a walk: walks a write 2.9 ->
//    1.7 (WallClockHost test); the program's processor time per depth-1
//    write (busy share over IOPS) 177 -> 108 us.
//  - After an answer the program looks for the next command without
//    sleeping for 100 us: two copies side by side in one run (A the old,
//    B the new, RAID 0, depth 1): 232 and 273 us against 158 us; reads
//    164 and 183 against 155 us; depth 8 and 64 hosts alike.  Idle: 0.55 %
//    of a processor, 0.59 % with 4 idle sessions (idle_cpu_bench).
//  - The input hook takes the idle wait's poll (one system call a
//    command less), and the drive model remembers holes (no lseek per
//    block of zeros once known).
//  - Rounds of 8 s or more failed: an idle session did not answer its
//    target's pings; it now does between rounds.
// Profile at depth 32 (perf record -g on the three programs, 100 s, 4 KiB
// random writes): RAID 0 and 5 have no function of the program above 4 %
// (the kernel's copies to and from the sockets and drive files lead, 9 %
// and 5 %).  RAID 6 has one: the XOR engine model's P+Q update
// (PqBlocksAvx2) at 16 %; a probe showed it called once a write, over the
// 4,096 bytes the write changes with its three sources, and nothing more.
// At depth 8 and above and with 64 hosts the programs are 95-100 % of a
// processor: RAID 5 and 6 writes cost the drive model's two reads and
// second write (system calls on the drive files) and the XOR engine's
// work on top of RAID 0's, and stay below tgt's one write to a RAM file.
// Instructions (count-instructions, before -> after): a cached write
// along the road 38,685 -> 38,584 spread, 21,735 -> 21,725 sequential; a
// restart 108,960,317 and an idle tick 3,600 both times.
// December 2026, a later session (load 1.1-2.4, rounds of 5 s, 3 of them),
// 4 KiB random, ratio to tgt, RAID 0 / 5 / 6, before -> after the drive
// model mapped its images on /dev/shm into the program:
//   write depth 1    1.14/0.99/0.83 -> 1.08/1.02/0.89 (63/72/86 us ->
//                    66/69/80 us, tgt's 72 and 71 us)
//   write depth 8    1.36/0.90/0.65 -> 1.51/1.27/1.00
//   write depth 32   1.72/1.38/0.75 -> 2.75/1.74/1.22 (RAID 6 19.3k ->
//                    32.7k a second)
//   write 64 hosts   1.64/0.96/0.86 -> 1.76/1.33/1.27
// After, reads: depth 1 0.75 (113 us against tgt's 85: a drive's 90 us
// is in each), depth 8 2.29-2.39, depth 32 4.65, 64 hosts 2.16-2.27.
// Depth-1 writes over 9 rounds (the images filling as they go): 1.21 /
// 1.05 / 1.05, 62 / 68 / 72 us against tgt's 75 us; the first rounds
// are the slowest (0.79-0.92), see below.
//  - What a RAID 5 or 6 write cost beyond RAID 0's was mostly the drive
//    model's system calls on its image files: a pread or pwrite of 4 KiB
//    on /dev/shm takes 2.0-2.2 us on this machine, a copy through a
//    mapping 0.6-0.8 us (a page's first touch 2.4-4.4 us, once).
//  - The 12 % a depth-32 RAID 6 profile gave the kernel's copy into the
//    image (copy_folio_from_iter_atomic; the P+Q update's 16 % in the
//    last profile was the same cost landing elsewhere) is pages of the
//    images filled for the first time on a virtual machine just started,
//    whose first touch of a page of its memory costs about 6 us more: a
//    4 KiB pwrite into a hole took 8.3 us in a program's first run and
//    2.5 us in its second.  tgt's sparse RAM file pays it for the one
//    page a write fills; a RAID 6 write fills three.
// Profile at depth 32 after (perf record -g on each program, 100 s): the
// C library's memcpy leads, 26-28 % (10 % in a DWARF call-graph profile,
// 8 of those points the drive model's copy of each written block into
// its image: cold memory, what tgt's write pays in the kernel); then the
// XOR engine model (7 % on RAID 5, the P+Q update 9 % on RAID 6); no
// firmware function above 2 %.
// Instructions after (count-instructions): a cached write along the road
// 38,586 spread and 21,729 sequential, a restart 108,962,880, an idle
// tick 3,600 (none of those roads reads an image file).
// December 2026, a new array's first fill (the tree before and after this
// session's changes, one run each, rounds of 3 s, 3 of them, load 3.4-8.9
// on a machine shared with six engineers building; tgt's own figures moved
// by 1.2-1.8x between the two runs, so each ratio is of its own run):
//   first fill, RAID 0 / 5 / 6 against tgt: 0.56/0.47/0.45 (672/569/536
//   MB/s, tgt 1,204) -> 0.65/0.44/0.40 (707/481/437, tgt 1,088) at load
//   4.8; an earlier pair at load 11: 1.12/0.93/0.48 -> 1.62/1.27/0.76.
//  - Where a fill's time goes (perf record on the RAID 6 program over its
//    pass, 92-99 % busy): the kernel's write into the images' holes,
//    28-53 % (a page allocated, charged and copied into at a time; tgt's
//    write into its file pays the same per page, and RAID 6 on four
//    drives writes one and a half pages per host page, RAID 5 one and a
//    third); the P+Q update 7-12 %; the portal's sends and receives 15 %;
//    faults on the portal's buffers (the C library gives the heap's top
//    back at every command) 6-8 %; the drive model's own bookkeeping 2-3
//    %.  A pwrite into a hole is the cheapest way in: asking for the pages
//    first (MADV_POPULATE_WRITE, fallocate) cost 10-30 % more a write.
//  - What the drive model mended: the first copy through the mapping into
//    a stretch no longer faults each page in (rewriting 256 MiB of a
//    filled image, timed on the drive model alone, best of six runs: 2,087
//    -> 3,625 MB/s; the fill 2,322 and 2,112 MB/s, random 4 KiB writes
//    into holes 2.10 and 2.05 us, unchanged), and its record of holes and
//    stored blocks works a word at a time.  The fill itself moved no more
//    than the machine's noise.
// 4 KiB random writes (images not filled first), before -> after:
//   write depth 1    1.02/1.12/0.99 -> 1.09/0.97/0.87
//   write depth 8    1.10/0.89/0.64 -> 1.16/0.86/0.74
//   write depth 32   1.78/1.02/0.80 -> 1.22/0.91/0.76
//   write 64 hosts   1.19/0.86/0.79 -> 1.02/0.68/0.58 (tgt 33.3k -> 45.3k)
// RAID 6 at depth 8 is 72-87 % busy and sleeps the rest: a write's flush
// reads data, P and Q and writes the three (180 us of the drives), and
// about two flushes are out per array (10-20k writes a second), a pace
// the firmware's write-back sets, not the board.
// 64 KiB sequential reads against the models' bound: depth 1 (77 MB/s)
// 69-72 before and 67-71 after (918-978 us a read); the same program run
// with the kernel's default timer slack and with 1 us, side by side:
// 1,123-1,142 -> 924-937 us, 58-59 -> 70-71 MB/s.  Depth 8 (614 MB/s):
// 453-484 before and after, 74-79 %: eight reads finish together and the
// program, 57-63 % busy, serves them one after another, so a read takes
// about 1.15 ms against the models' 854 us.
// Instructions (count-instructions, before -> after): a cached write
// along the road 38,586 -> 38,583 spread, 21,729 -> 21,730 sequential
// (21,806 both times in the run with statistics), a read miss 28,572 both
// times; the drive path's 4 KiB write 5,462 -> 5,459 and read 5,440; a
// restart 108,962,880 -> 108,829,809, a new board 152.6 -> 143.7 million
// (its flash no longer filled), an idle tick 3,600 both times.
// Then the program kept its command buffers in the heap (the C library
// had mapped each large one afresh and trimmed the heap's top at every
// command): the first fill, programs before and after in runs a minute
// apart at load 2.6-2.8, RAID 0 506/749 -> 850/880 MB/s, RAID 5 427/640
// -> 724/758, RAID 6 472/548 -> 494/573 (tgt 893-1,178 in those runs).
// December 2026, a later session (rounds of 5 s, 3 of them, on a machine
// shared with a test suite: load 1.5-9; before and after weighed in one
// run, CONTROLLER "BEFORE,AFTER").
//  - The drives' bound is one command's whole modelled time: 64 KiB reads
//    77 -> 76 MB/s at depth 1 and 614 -> 608 at depth 8, 1.1 % lower (the
//    command frame's 5.2 us and the CTIO's ring pass and start, 4 us, were
//    left out).  The models serve a drive's commands side by side, so two
//    of the eight reads on one drive take no more than one: the line did
//    not overstate on that ground.  The first fill's bound (write-back: the
//    frame, two CTIOs, the data's transfer) is 2,962 MB/s at depth 8, above
//    tgt's 873-1,269: the fill is weighed against tgt.
//  - Reads at depth 1: 88-96 % of the bound in every run, before and
//    after.  A trace of the board's events put a typical read at 866-941
//    us of board time and 870-880 us of wall time (98.6 % of the bound);
//    the rest is stalls of 2-50 ms while the machine ran others (a 530 us
//    sleep ending 7 ms late, a drive model's read of 64 KiB taking 9 ms),
//    which tgt meets too (its longest 31-54 ms).
//  - Reads at depth 8: a trace showed each cycle's eight commands taken at
//    the same point of the firmware's 1 ms tick, cycles 1,000 us of board
//    time apart: between cycles, no host command open, the idle board ran
//    the tick ahead of the wall clock within its lead and the commands
//    taken next started there.  After the board stopped running timers
//    ahead with no host command open: cycles 875 us of board time and
//    866-887 us of wall time; 74-82 -> 82-93 % of the bound at load 4-5
//    (RAID 0 82 -> 82 %, RAID 5 74 -> 92 %, RAID 6 82 -> 93 %), 76-83 ->
//    77-86 % at load 9, the machine's stalls then the larger loss.
//    On a quiet machine (load 0.6-1.1), the two side by side: depth 8
//    90/77/84 -> 88/91/89 % (RAID 0/5/6), depth 1 87/91/93 -> 96/90/95 %.
//  - First fill, RAID 0 / 5 / 6 against tgt, three runs at load 3, before
//    0.57-0.76 / 0.36-0.51 / 0.44-0.51, after 0.63-0.70 / 0.48-0.65 /
//    0.33-0.46: within the noise of a pass of half a second (the same
//    build on both sides: 0.73-0.90 / 0.63-0.74 / 0.41-0.49).  When timers
//    also waited for the wall clock while commands were open, RAID 5 and 6
//    fell to 0.16-0.26: a fill waits on the firmware's ticks to flush.
//    Where RAID 6's fill goes (perf, the program 98-100 % busy): the P+Q
//    update (PqBlocksAvx2) 26 % of its samples, the kernel most of the
//    rest (this virtual machine books it to the task switch's enabling of
//    interrupts, so it is not split further).
//  - 4 KiB random writes, depth 1, before -> after, three runs at load 3-9
//    (the two orders of the builds): RAID 0 1.72/1.28/1.16 -> 1.38/1.40/
//    1.09, RAID 5 1.41/1.36/1.06 -> 1.05/1.26/1.04, RAID 6 1.00/1.15/0.87
//    -> 0.83/1.12/0.97: after lower by 4-12 % on the mean of the three,
//    within the rounds' own spread (0.6-2.3), which a quieter machine may
//    yet settle.  64 hosts, two runs (both orders): RAID 0 1.65/1.58 ->
//    1.34/1.39, RAID 5 0.96/1.05 -> 0.88/0.94, RAID 6 0.77/0.79 -> 0.75/
//    0.80; the same build on both sides differed by 8-9 % in one run (1.17
//    and 1.08, 0.66 and 0.60).  Depth 8 and 32, one run at load 7-10: 1.27/
//    1.35/0.88 -> 1.48/1.14/0.81 and 2.15/1.43/1.09 -> 2.47/1.58/1.24.
// December 2026, a later session (rounds of 3-4 s, 3 of them; before and
// after weighed in one run; a target's processor time now counts all its
// threads: tgt writes its file from many, 1.4-1.9 processors during the
// fill and at depth 8, where the program uses one).  Two runs, before ->
// after four changes: the drive model readies the room ahead of a run of
// writes into holes on a thread of the drive's own, the portal encodes a
// Data-In from where the data lies, the optimisation walk sends writes it
// knows held round without a look, and every release of a held write makes
// the walk due.
//   first fill, RAID 0/5/6   0.61/0.59/0.45 -> 0.66/0.75/0.70 (load 5.5)
//                            0.45/0.49/0.38 -> 0.93/0.62/0.71 (load 4.4)
//                            0.41/0.52/0.33 -> 0.82/0.53/0.57 (load 0.5)
//   4 KiB write depth 8      0.90/0.74/0.57 -> 0.99/0.69/0.69 (load 2-3)
//                            0.88/0.80/0.55 -> 1.43/0.85/0.78 (load 2.5-4)
//                            1.30/0.96/0.93 -> 1.17/1.03/0.70 (load 1.7)
//   4 KiB write depth 1      0.98/0.86/0.86 -> 0.97/1.06/0.69 (load 5)
//                            1.19/1.04/0.81 -> 1.17/0.85/0.98 (load 0.8)
//   4 KiB write depth 32     1.32/0.79/0.63 -> 1.44/0.63/0.70 (load 4-6)
//                            1.39/0.97/0.70 -> 1.14/0.87/0.80 (load 1.8)
//   4 KiB write 64 hosts     1.36/1.05/0.64 -> 1.44/1.02/0.69 (load 6)
//                            1.15/0.70/0.61 -> 1.51/0.86/0.82 (load 1.6)
//   64 KiB read depth 8      70/91/81 -> 92/93/90 % of the drives' bound
//                            (load 1.3)
//   64 KiB read depth 1      98/95/95 -> 90/95/98 % (load 0.5)
// (rounds of one figure spread 0.3-2x: the fill gained in every run, the
// 4 KiB writes moved both ways, no change shown).  What holds RAID 6 small writes is
// the program's processor, not the model: a board-time run of the same
// load (4 drives, chunk 64 KiB) allows 107,700 writes a second at depth 8
// and 39,900 at depth 1; the program does 17-21k at 95-98 % of a
// processor, 44-48 us a write (RAID 0 30 us): the drive model's image
// copies 23-28 %, the portal's sends 13-15 % (10 % of it the kernel waking
// the client), the board's wall-clock poll 11 %, the optimisation walk
// 9-12 % (half what it was), the interrupt handler 6 %, the XOR model 5 %.
// The fill: the kernel's write into holes was 35 % of the program's thread,
// 16 % after.  Answers of one board pass gathered into one send (held at
// most 5 us) gained nothing measurable in three runs and were left out.
// Left open: on a quiet machine (load 1-2) a round of 64 KiB sequential
// writes at depth 8 now and then falls to 0.05-0.4 of tgt on RAID 6 (0.10
// once on RAID 0), on builds before and after these changes alike; a
// helper saw the drives' writes then at about one RAID 6 row a
// millisecond, the program's thread busy, no reads sent to the drives.
// Counted every 100 ms inside a throwaway build (12 runs): in a slow
// stretch no write waits on the cache's share, the write sort, the walk's
// holds or the tick, and the board never idles; plain 64 KiB copies (into
// the drive images, and the host link's data) take 0.5-3.5 ms instead of
// about 8 us, with no page faults and the thread in user mode: the host
// slowing the virtual machine's memory, not the program.
//
// Later (main 3d77964 -> ab37ea5, one run, load 1.8-5.6, RAID 0/5/6):
//   first fill               1.19/0.96/0.71 -> 1.30/0.99/0.82
//   4 KiB write depth 1      0.81/0.82/0.59 -> 1.00/0.87/0.69
//   4 KiB write depth 8      0.91/0.75/0.81 -> 1.29/0.84/0.91
//   4 KiB write depth 32     1.55/1.10/0.74 -> 1.72/1.21/0.94
//   4 KiB write 64 hosts     1.22/0.89/0.68 -> 1.29/0.82/0.66
//   64 KiB read depth 1      97/92/98 -> 94/96/98 % of the drives' bound
//   64 KiB read depth 8      78/82/84 -> 80/82/85 % (the programs 54-60 %
//                            busy: not their processor)
// What bought it: the drive model read RAID 6's P through a system call
// (the bench's data makes P zeros, never stored, so every read-modify-write
// read a hole through the file: 8 % of the thread), now zeros with no look
// at the file; a write's copy into an image stores past the caches; the
// portal receives a write's data in place and copies it once, not three
// times; the board reads the wall clock only when its last reading has not
// reached what is due; the interrupt controller model leaves its source
// registers alone at a lock that changes only quiet sources.  Left on the
// RAID 6 program's thread: the kernel's switch to the woken client inside
// each send (~10 %), the register model behind ~30 queue locks a write,
// the optimisation walk (~5 %), the cold reads of D and Q (~5 %).
//
// Later (main 3c471f5 -> 3868e6e, one run, rounds of 4 s, load 1.3-3.3,
// RAID 0/5/6; only the XOR engine model changed, RAID 0 never calls it):
//   first fill               2.95/2.51/2.35 -> 3.28/2.69/2.75 (tgt 368 MB/s)
//   4 KiB write depth 1      1.28/1.00/1.33 -> 1.19/0.97/1.14
//   4 KiB write depth 8      1.39/0.49/0.84 -> 1.35/0.96/0.93
//   4 KiB write depth 32     1.19/1.02/0.95 -> 1.75/1.03/0.82
//   4 KiB write 64 hosts     1.24/0.82/0.70 -> 1.01/0.76/0.65
//   64 KiB read depth 1      92/95/91 -> 95/96/94 % of the drives' bound
//   64 KiB read depth 8      86/78/92 -> 85/86/88 % (load 2.3-6.2)
// Unchanged RAID 0 moved 0.81-1.47x between the two programs, so these
// ratios show nothing either way.  What the change bought is in the
// profile: the RAID 6 update reads each source once (it recomputed Q and P
// in two passes, reading the new and old data twice), 4.8 -> 2.2 % of the
// RAID 6 program's thread at depth 8, P+Q samples of the first fill -26 %.
// RAID 6's extra cost over RAID 5 a write (53 against 31 us at depth 8 in
// one profile) is the drive model's third cold read and write and the XOR
// model, not the firmware (+0.8 us); the optimisation walk costs both
// about 10 % of the thread: some 350 writes held for their windows, half
// the walks stopped at the ninth look for host work, about 110 looks a
// write.  Measured and not kept: the host link sending from a thread
// of its own, and the drive side's copies on a thread of its own (both
// slower in every run, their hand-off costing wakes and a processor), an
// optimisation walk that sends marked writes round without a look (RAID 6
// +8-13 %, RAID 5 -4-25 %).
// Later, main alone on a quiet machine (load 1.0-1.7, rounds of 5 s, 3 of
// them), RAID 0/5/6: first fill 1.22/1.12/0.89 (tgt 995 MB/s); 4 KiB
// writes depth 1 1.43/1.25/1.14, depth 8 1.31/0.82/0.95, depth 32
// 2.06/0.90/0.99, 64 hosts 1.22/0.68/0.83; 64 KiB reads at depth 8 90/91/92
// % of the drives' bound (load 0.9-1.0, the programs 42-50 % busy).  A
// round of one cell still spread 0.42-0.96 with nothing else running.  The
// optimisation walk, counted: some 350 writes on the ring, 107 looks a
// walk (74 more sent round unlooked), 99.2 % of looks holding a write for
// its window: 6.8-10.4 % of the thread at depth 8, 1-1.7 % at depth 32
// and with 64 hosts, where the portal's system calls lead (send 14 %,
// ppoll over 66 sockets 10 %, recv 4 %).  The host link on a thread of
// its own, measured again on the quiet machine: no better (depth 8 RAID
// 5/6 1.09/0.92 -> 1.12/0.95 at 126-143 % of a processor).  On images
// nothing had written, random writes woke the drive's room-readying thread
// for every sorted batch that climbed through a drive (its scattered
// writes each "near" the last), and it filled 4 MiB of zeros past each:
// after 20 s of 4 KiB writes with 64 hosts the three arrays' images held
// 608/776/1117 MiB of the RAM file system, 211/245/305 once a run had to
// store a quarter of what it spans; the same run 0.56/0.72 -> 0.71/0.78
// of tgt for RAID 5/6 (one run), and the first fill unchanged over three
// runs in both orders.
// Later (main 282d2b2 -> the change below, BEFORE,AFTER in one run, the
// first fill alone, three fresh sets each way, load 13.5-15.4 on a
// machine shared with other builds), RAID 0/5/6, the processor a write
// (all the target's threads) and the ratio to tgt:
//   two processors (taskset -c 6,7)  88-91/105-111/144-147 us -> 68-77/
//                                    85-90/109-112 us, tgt 52-60 us;
//                                    0.56-0.95/0.60-0.75/0.41-0.61 ->
//                                    0.58-0.93/0.46-0.77/0.49-0.59
//   all eight                        86-91/106-109/143-145 us -> 70-72/
//                                    85-88/111-115 us, tgt 64-67 us (tgt
//                                    on 1.05-1.44 processors);
//                                    0.58-0.87/0.52-0.63/0.36-0.57 ->
//                                    0.62-0.77/0.50-0.67/0.40-0.53
// The rates move with the machine's load more than with the change; the
// processor a write is what fell: a fifth to a quarter.  What bought it:
//  - The drive's readying thread had the pages ahead of a run put in the
//    mapping (MADV_POPULATE_WRITE: allocated, cleared and mapped a page at
//    a time); in one profile of a RAID 6 fill its four threads took 5,447
//    samples beside the program's thread's 5,342.  Now it has the file
//    system allocate them (fallocate), and the write goes through the file
//    into them: 1,535 samples beside 5,489.  Per 64 KiB on /dev/shm: a
//    write into holes 24-25 us; allocating ahead 7-12 us and the write
//    into allocated pages 11.5 us; populating ahead 27-30 us and the copy
//    through the mapping 7 us.
//  - The portal received a write's data into its input and copied it from
//    there into the command's buffer (moving the input's tail to its front
//    as it went): 7 % of a RAID 0 program's thread.  A long data segment is
//    now received apart, into the buffer the command keeps, the next
//    header alone read with it: 4,390 -> 3,939 samples of the thread for
//    the same 1 GiB fill.
// Where a RAID 6 fill's thread goes now: the kernel's write into the
// images 30 % (its copy 13 %, the page's end of write 8 %, look-ups 3.5
// %), the host link's copy into the board's memory 9 %, the P+Q 11-12 %,
// the socket's receive 7-10 %, the clearing of the buffers data is
// received apart into 3 %, the image's lock shared with the readying
// thread 2 %, the program's own code (firmware and models) about a fifth,
// no function of it above 0.5 %.  Tried and not kept: the host link's copy
// into the board's memory storing past the caches (RAID 0 -3 %, RAID 6 +7
// %: the P+Q and the drives' writes then read the data from memory), and
// P+Q by the Galois-field affine instruction on 512-bit vectors (bound by
// memory: no change).  4 KiB writes (fill first, rounds of 3 s, load
// 16.8-23.1), before -> after: depth 1 1.31/1.13/0.85 -> 1.12/1.05/0.95,
// depth 8 1.94/1.57/1.26 -> 2.09/1.63/1.50, depth 32 2.33/1.41/1.29 ->
// 2.27/1.36/1.19, 64 hosts 0.64/0.44/0.40 -> 0.64/0.42/0.41 (tgt 49k a
// second): the same roads, within the rounds' spread.
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "../tests/system/road_config.h"
#include "child_process.h"
#include "iscsi_initiator.h"
#include "sim/board.h"
#include "sim/chassis.h"
#include "sim/drive.h"
#include "sim/isp_chip.h"

namespace {

constexpr uint32_t kBlock = 512;
// Each logical unit, and the span the loads cover (--unit): at most 4 GiB,
// which the four drives of 4 GiB hold at every level.
uint64_t g_unitBytes = 512u << 20;
constexpr uint64_t kMostUnitMib = 4096;
constexpr unsigned kDrives = 4;
constexpr uint16_t kChunkBlocks = 128;
constexpr char kPeerTarget[] = "iqn.2026-12.bench:peer";
constexpr char kProgramTarget[] = "iqn.2026-12.sim.array-controller:port1";
constexpr unsigned kHosts = 64;   // the many-hosts load: this many sessions, one command each

struct Load {
    const char* name;
    bool write;
    bool random;
    uint32_t bytes;
};
const Load kLoads[] = {
    {"random 4 KiB read", false, true, 4096},
    {"random 4 KiB write", true, true, 4096},
    {"sequential 64 KiB read", false, false, 65536},
    {"sequential 64 KiB write", true, false, 65536},
};
// One host with this many commands outstanding, or kHosts hosts with one each.
struct Shape {
    unsigned hosts;
    unsigned depth;
};
const Shape kShapes[] = {{1, 1}, {1, 8}, {1, 32}, {kHosts, 1}};

// A user's first job on a new array: its units written end to end, into
// drive images (tgt's file) that hold nothing yet.  It runs before the
// loads, once per target, over the span they cover.
const Load kFill = {"first fill 64 KiB write", true, false, 65536};
const Load kRewrite = {"rewrite 64 KiB write", true, false, 65536};
constexpr Shape kFillShape = {1, 8};
constexpr double kLongestFill = 120.0;

// The part of a round reported apart: the cache fills in it.
constexpr double kFirstSeconds = 1.0;
// The sessions of the targets not measured idle through the others' rounds
// and answer their pings only between rounds, within the 20 s a target
// waits for an answer.
constexpr double kLongestRound = 15.0;
// A command slower than this (seconds) is counted apart in the raid6 mode.
constexpr double kSlowCommand = 0.010;
constexpr double kWarmUpSeconds = 1.0;

struct Figures {
    double opsPerSecond = 0;   // after the first second
    double wholeOpsPerSecond = 0;   // over the whole round, its first second included
    double firstOpsPerSecond = 0;
    double meanLatencyUs = 0;  // after the first second
    double tailLatencyUs = 0;  // the time 99 in 100 commands took at most, after the first second
    double longestLatencyUs = 0;
    double busy = 0;   // the serving process's share of one processor
    double load = 0;   // the machine's load average at the round's end
    std::string failure;   // the command that failed and how, when one did
};

// The machine's load average over the last minute.
double LoadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

// A process's time on a processor so far, in seconds: all its threads'
// (tgt writes its file from threads of its own, and a drive model readies
// room from one beside the program's).
// All the process's threads', those that have ended too (a thread that
// ends within a round takes its time out of a sum over the live ones).
double CpuSeconds(pid_t pid) {
    clockid_t clock{};
    timespec t{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Runs the load on any client with Submit/Reap/WindowOpen for `seconds`,
// `depth` commands outstanding, or until `commands` were sent.
template <typename Client>
Figures Measure(Client& client, const Load& load, unsigned depth, double seconds, pid_t server,
                uint64_t commands = UINT64_MAX) {
    const double cpuBefore = CpuSeconds(server);
    std::mt19937 random(7);
    const std::vector<uint8_t> data(load.bytes, 0x5A);
    const uint32_t slots = uint32_t(g_unitBytes / load.bytes);
    struct Outstanding {
        uint32_t tag;
        uint32_t lba;
        std::chrono::steady_clock::time_point sent;
    };
    std::vector<Outstanding> outstanding;
    uint64_t sent = 0, first = 0, done = 0;
    double latency = 0;
    std::vector<double> latencies;   // each command's, after the first second
    Figures f;
    const auto Failed = [&](const char* what, uint32_t tag, uint32_t lba) {
        char text[160];
        std::snprintf(text, sizeof text, "%s of %u bytes at block %u (tag %u) %s",
                      load.write ? "a write" : "a read", load.bytes, lba, tag, what);
        f.failure = text;
        return f;
    };
    const auto start = std::chrono::steady_clock::now();
    while (Since(start) < seconds || !outstanding.empty()) {
        while (outstanding.size() < depth && sent < commands && Since(start) < seconds && client.WindowOpen()) {
            const uint32_t slot = load.random ? random() % slots : uint32_t(sent % slots);
            const uint32_t tag = uint32_t(sent++);
            const uint32_t lba = slot * (load.bytes / kBlock);
            outstanding.push_back({tag, lba, std::chrono::steady_clock::now()});
            if (!client.Submit(tag, load.write, lba, load.bytes, data.data())) {
                return Failed("could not be sent: the connection broke", tag, lba);
            }
        }
        // The round may end between the two looks at the clock: nothing is
        // out then, and nothing will come back.
        if (outstanding.empty()) break;
        typename Client::Done d;
        if (!client.Reap(&d)) {
            return Failed("had no answer: the connection broke or sent what is no PDU", outstanding.front().tag,
                          outstanding.front().lba);
        }
        const auto it = std::find_if(outstanding.begin(), outstanding.end(),
                                     [&](const Outstanding& o) { return o.tag == d.tag; });
        if (it == outstanding.end()) return Failed("was not sent: an answer came for it", d.tag, 0);
        if (d.status != 0) {
            char what[64];
            std::snprintf(what, sizeof what, d.status == 0xFF ? "ended without a SCSI status (a target failure)"
                                                              : "ended with SCSI status 0x%02x",
                          d.status);
            return Failed(what, it->tag, it->lba);
        }
        if (Since(start) < kFirstSeconds) {
            ++first;
        } else {
            latencies.push_back(Since(it->sent));
            latency += latencies.back();
            ++done;
        }
        outstanding.erase(it);
    }
    const double elapsed = Since(start);
    f.firstOpsPerSecond = double(first) / kFirstSeconds;
    f.opsPerSecond = elapsed > kFirstSeconds ? double(done) / (elapsed - kFirstSeconds) : 0;
    f.wholeOpsPerSecond = double(first + done) / elapsed;
    f.meanLatencyUs = done != 0 ? latency / double(done) * 1e6 : 0;
    // A wait that only some commands meet (a tick, pages being freed) hides
    // in the mean: the slowest hundredth and the longest show it.
    if (!latencies.empty()) {
        const auto tail = latencies.begin() + long(latencies.size() * 99 / 100);
        std::nth_element(latencies.begin(), tail, latencies.end());
        f.tailLatencyUs = *tail * 1e6;
        f.longestLatencyUs = *std::max_element(tail, latencies.end()) * 1e6;
    }
    f.busy = (CpuSeconds(server) - cpuBefore) / elapsed;
    f.load = LoadAverage();
    return f;
}

// The median of the rounds, with the least and the greatest.
struct Spread {
    double median = 0, least = 0, greatest = 0;
};
Spread SpreadOf(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

// --- the loopback's ceiling: a socket echo of the same sizes ---------------

// A request: its tag, the bytes it carries and the bytes it asks back, in a
// 48-byte header as an iSCSI PDU's.
struct EchoHeader {
    uint32_t tag, carried, asked;
    uint8_t pad[36];
};
static_assert(sizeof(EchoHeader) == 48);

bool ReceiveAll(int fd, uint8_t* p, size_t n) {
    while (n != 0) {
        const ssize_t got = recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

// Header and payload in one send, as a target sends a PDU.
bool SendMessage(int fd, const EchoHeader& h, const uint8_t* payload, uint32_t length, std::vector<uint8_t>* out) {
    out->assign(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);
    out->insert(out->end(), payload, payload + length);
    return bench::SendAll(fd, out->data(), out->size());
}

// The echo's server: a child process answering one connection.
[[noreturn]] void ServeEcho(int listening) {
    const int fd = accept(listening, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> buffer(1 << 20), out;
    EchoHeader h{};
    while (fd >= 0 && ReceiveAll(fd, reinterpret_cast<uint8_t*>(&h), sizeof h) &&
           ReceiveAll(fd, buffer.data(), h.carried)) {
        const uint32_t asked = h.asked;
        h.carried = asked;
        h.asked = 0;
        if (!SendMessage(fd, h, buffer.data(), asked, &out)) break;
    }
    _exit(0);
}

class EchoClient {
public:
    struct Done {
        uint32_t tag = 0;
        uint8_t status = 0;
    };
    explicit EchoClient(uint16_t port) : m_fd(bench::ConnectLoopback(port)), m_buffer(1 << 20) {}
    ~EchoClient() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Connected() const { return m_fd >= 0; }
    bool WindowOpen() const { return true; }
    bool Submit(uint32_t tag, bool write, uint32_t, uint32_t bytes, const uint8_t* data) {
        EchoHeader h{};
        h.tag = tag;
        h.carried = write ? bytes : 0;
        h.asked = write ? 0 : bytes;
        return SendMessage(m_fd, h, data, h.carried, &m_out);
    }
    bool Reap(Done* d) {
        EchoHeader h{};
        if (!ReceiveAll(m_fd, reinterpret_cast<uint8_t*>(&h), sizeof h) ||
            !ReceiveAll(m_fd, m_buffer.data(), h.carried))
            return false;
        *d = {h.tag, 0};
        return true;
    }

private:
    int m_fd;
    std::vector<uint8_t> m_buffer, m_out;
};

// --- processes ---------------------------------------------------------------

bool RunToEnd(const std::vector<std::string>& args, const std::string& output) {
    const pid_t pid = bench::Spawn(args, output, true);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void End(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// The socket echo in a process of its own, on the loopback port it puts in
// `port`; -1 when it could not start.
pid_t StartEcho(uint16_t* port) {
    const int listening = bench::ListenLoopback(port);
    if (listening < 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) ServeEcho(listening);
    close(listening);
    return pid;
}

// The controller program on a data directory whose drives hold one array
// and its logical drive, presented at LUN 0.
struct Program {
    const char* name = "";
    pid_t pid = -1;
    uint16_t port = 0;
    std::vector<std::string> args;
    std::string console;
    double startSeconds = 0;   // from the program's spawn to its firmware's first ready line
    // The program (started again on what it left), timed to its ready line.
    bool Launch() {
        const auto spawned = std::chrono::steady_clock::now();
        pid = bench::Spawn(args, console);
        constexpr char kReady[] = "Initialization Complete";
        int status = 0;
        bool ready = false;
        while (pid > 0 && !(ready = bench::FileText(console).find(kReady) != std::string::npos) &&
               Since(spawned) < 120 && waitpid(pid, &status, WNOHANG) != pid) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        startSeconds = Since(spawned);
        if (ready) return true;
        std::fprintf(stderr, "program_peer_bench: the controller (%s) did not start:\n%s", name,
                     bench::FileText(console).c_str());
        return false;
    }
    // A power cut and a start on the images, the board's memory and the
    // NVRAM as they were left.
    bool Restart() {
        End(pid);
        pid = -1;
        return Launch();
    }
    bool Start(const std::string& program, const std::filesystem::path& dir, const roadtest::ArraySpec& array,
               std::vector<std::string> extra = {}, uint16_t atPort = 0) {
        name = array.pszName;
        const unsigned drives = std::max<unsigned>(kDrives, array.bDrives);
        {
            sim::ChassisOptions o;
            o.drives = drives;
            o.directory = dir.string();
            std::filesystem::create_directories(dir);
            sim::Chassis chassis(o);
            const auto image = roadtest::RoadConfiguration(
                chassis, array, 0x200000A55A000000ull | (sim::BoardConfig{}.wwn & 0xFFFFFFull));
            for (unsigned s = 1; s <= array.bDrives; ++s) copytest::PlaceCopy(*chassis.DriveAt(s), image);
        }
        port = atPort != 0 ? atPort : bench::FreeLoopbackPort();
        console = (dir / "console").string();
        args = {program, "--data-dir", dir.string(), "--drives", std::to_string(drives),
                "--iscsi", "127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        return Launch();
    }
    ~Program() { End(pid); }
};

// The tgtd this benchmark started.  tgtd's control port (1 to 32767) names
// the socket its tgtadm reaches and a lock file beside it, held while that
// tgtd runs: the port is one whose lock nobody holds now, as the
// controller's portal takes a free port, and the tgtd is driven only while
// it is this benchmark's child and holds that lock, so a tgtd another user
// runs is never reached.
struct Tgt {
    pid_t pid = -1;
    int control = -1;
    uint16_t port = 0;
    std::string log;
    static std::string LockFile(int control) { return "/var/run/tgtd/socket." + std::to_string(control) + ".lock"; }
    // The process holding the control port's lock; -1 when none does.
    static pid_t LockHolder(int control) {
        const int fd = open(LockFile(control).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        const bool asked = fcntl(fd, F_GETLK, &l) == 0;
        close(fd);
        return asked && l.l_type != F_UNLCK ? l.l_pid : -1;
    }
    // The first control port from `from` on whose lock nobody holds.
    static int FreeControlPort(int from) {
        int control = from;
        while (control <= 32767 && LockHolder(control) >= 0) ++control;
        return control <= 32767 ? control : 1;
    }
    bool Running() const {
        int status = 0;
        return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
    }
    bool Ours() const { return Running() && LockHolder(control) == pid; }
    bool Admin(std::vector<std::string> args) {
        if (!Ours()) {
            std::fprintf(stderr, "program_peer_bench: tgtd on control port %d is not this benchmark's: left alone\n",
                         control);
            return false;
        }
        args.insert(args.begin(), {"tgtadm", "-C", std::to_string(control)});
        return RunToEnd(args, log);
    }
    bool Target(std::vector<std::string> args) {
        args.insert(args.begin(), {"--lld", "iscsi"});
        return Admin(args);
    }
    bool Start(const std::filesystem::path& dir) {
        const std::string image = (dir / "tgt.img").string();
        std::filesystem::create_directories(dir);
        std::ofstream{image};
        std::filesystem::resize_file(image, g_unitBytes);
        log = (dir / "tgt.log").string();
        // A port another tgtd holds ends ours at once: another port is tried.
        for (int attempt = 0; attempt < 10 && !Ours(); ++attempt) {
            Stop();
            control = FreeControlPort(control < 0 ? 1024 + getpid() % 30000 : control + 1);
            port = bench::FreeLoopbackPort();
            pid = bench::Spawn({"tgtd", "-f", "-C", std::to_string(control), "--iscsi",
                                "portal=127.0.0.1:" + std::to_string(port)},
                               log, true);
            if (pid <= 0) {
                std::fprintf(stderr, "program_peer_bench: cannot run tgtd (Debian's tgt: make bench installs it)\n");
                return false;
            }
            for (int i = 0; i < 100 && Running() && LockHolder(control) != pid; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        bool up = false;
        for (int i = 0; i < 100 && !up && Ours(); ++i) {
            up = Target({"--op", "show", "--mode", "target"});
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        bool ok = up && Target({"--op", "new", "--mode", "target", "--tid", "1", "-T", kPeerTarget}) &&
                  Target({"--op", "new", "--mode", "logicalunit", "--tid", "1", "--lun", "1", "-b", image}) &&
                  Target({"--op", "bind", "--mode", "target", "--tid", "1", "-I", "ALL"});
        // The session keys the program's portal offers, so both move the
        // same PDUs for the same commands.
        for (const auto& [k, v] : std::vector<std::pair<const char*, const char*>>{
                 {"InitialR2T", "No"}, {"ImmediateData", "Yes"}, {"FirstBurstLength", "262144"},
                 {"MaxBurstLength", "1048576"}, {"MaxRecvDataSegmentLength", "262144"},
                 {"MaxXmitDataSegmentLength", "262144"}})
            ok = ok && Target({"--op", "update", "--mode", "target", "--tid", "1", "--name", k, "--value", v});
        if (!ok) {
            std::fprintf(stderr, "program_peer_bench: tgt did not start (control port %d):\n%s", control,
                         bench::FileText(log).c_str());
        }
        return ok;
    }
    // tgtd ignores SIGTERM: it is told to end, and killed if it will not.
    void Stop() {
        if (pid <= 0) return;
        if (Ours()) {
            Target({"--op", "delete", "--mode", "target", "--tid", "1", "--force"});
            Admin({"--op", "delete", "--mode", "system"});
        }
        int status = 0;
        for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (kill(pid, SIGKILL) == 0) waitpid(pid, &status, 0);
        pid = -1;
    }
    ~Tgt() { Stop(); }
};

// A logged-in session whose unit answers (a controller's new initiator
// meets a unit attention first).
bool Open(bench::IscsiInitiator& session, uint16_t port, const char* target, uint8_t lun,
          const std::string& initiator = "iqn.2026-12.bench:host") {
    // A controller that has just started may not have its host ports up
    // yet: it refuses the session for now, and an initiator tries again.
    std::string why;
    bool in = false;
    for (int attempt = 0; attempt < 50 && !in; ++attempt) {
        if (attempt != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        in = session.LogIn(port, initiator, target, lun, &why);
    }
    if (!in) {
        std::fprintf(stderr, "program_peer_bench: %s, %s: %s\n", target, initiator.c_str(), why.c_str());
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        bench::IscsiInitiator::Done d;
        if (!session.Submit(uint32_t(i), false, 0, 4096, nullptr) || !session.Reap(&d)) return false;
        if (d.status == 0) return true;
    }
    std::fprintf(stderr, "program_peer_bench: %s, %s: the unit does not answer\n", target, initiator.c_str());
    return false;
}

// kHosts hosts, each its own session, one command each: a command goes to
// a host with none outstanding, and answers are taken from whichever host
// has one.  The sockets wait in one epoll set, and every host one wait
// found ready is taken before the next wait: a poll over all 64 sockets
// at each answer cost the client more than either target took.
class Hosts {
public:
    using Done = bench::IscsiInitiator::Done;
    ~Hosts() {
        if (m_epoll >= 0) close(m_epoll);
    }
    bool Open(uint16_t port, const char* target, uint8_t lun) {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0) return false;
        for (unsigned h = 0; h < kHosts; ++h) {
            m_sessions.push_back(std::make_unique<bench::IscsiInitiator>());
            if (!::Open(*m_sessions.back(), port, target, lun, "iqn.2026-12.bench:host" + std::to_string(h))) {
                return false;
            }
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u32 = h;
            if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_sessions.back()->Fd(), &e) != 0) return false;
        }
        m_tags.assign(kHosts, kIdle);
        return true;
    }
    bool WindowOpen() const {
        for (unsigned h = 0; h < kHosts; ++h) {
            if (m_tags[h] == kIdle && m_sessions[h]->WindowOpen()) return true;
        }
        return false;
    }
    bool Submit(uint32_t tag, bool write, uint32_t lba, uint32_t bytes, const uint8_t* data) {
        for (unsigned n = 0; n < kHosts; ++n) {
            const unsigned h = (m_next + n) % kHosts;
            if (m_tags[h] != kIdle || !m_sessions[h]->WindowOpen()) continue;
            m_next = h + 1;
            m_tags[h] = tag;
            return m_sessions[h]->Submit(tag, write, lba, bytes, data);
        }
        return false;
    }
    bool Reap(Done* done) {
        for (;;) {
            // Hosts the last wait found ready, then hosts whose answer was
            // read with an earlier one; a host without a command out is
            // passed over (what it holds is read with its next answer).
            while (!m_ready.empty()) {
                const unsigned h = m_ready.back();
                m_ready.pop_back();
                if (m_tags[h] != kIdle) return ReapFrom(h, done);
            }
            bool waiting = false;
            for (unsigned h = 0; h < kHosts; ++h) {
                if (m_tags[h] == kIdle) continue;
                waiting = true;
                if (m_sessions[h]->InputBuffered()) return ReapFrom(h, done);
            }
            if (!waiting) return false;
            epoll_event events[kHosts];
            const int n = epoll_wait(m_epoll, events, int(kHosts), 10'000);
            if (n <= 0) return false;
            for (int i = n - 1; i >= 0; --i) m_ready.push_back(events[i].data.u32);
        }
    }

    // Between rounds, while no command is out.
    bool AnswerPings() {
        for (auto& s : m_sessions) {
            if (!s->AnswerPings()) return false;
        }
        return true;
    }

private:
    static constexpr uint32_t kIdle = UINT32_MAX;
    bool ReapFrom(unsigned h, Done* done) {
        if (!m_sessions[h]->Reap(done)) return false;
        m_tags[h] = kIdle;
        return true;
    }
    std::vector<std::unique_ptr<bench::IscsiInitiator>> m_sessions;
    std::vector<uint32_t> m_tags;   // each host's outstanding command
    std::vector<unsigned> m_ready;
    int m_epoll = -1;
    unsigned m_next = 0;
};

// The load at the rounds' medians: one figure a line.
struct Report {
    const Load& load;
    Shape shape;
    std::string Cell() const {
        char text[96];
        if (shape.hosts == 1) {
            std::snprintf(text, sizeof text, "%-23s depth %2u   ", load.name, shape.depth);
        } else {
            std::snprintf(text, sizeof text, "%-23s %u hosts x %u", load.name, shape.hosts, shape.depth);
        }
        return text;
    }
    bool Iops() const { return load.bytes == 4096; }
    double Scale() const { return Iops() ? 1.0 : load.bytes / 1e6; }
    const char* Unit() const { return Iops() ? "IOPS" : "MB/s"; }
};

// --- what the board's models allow ------------------------------------------
//
// One host command's time in the models, the firmware's own left out: its
// frame on the host link, then for a read the drive's service and one CTIO
// carrying the data and the status; for a write-back write (done once its
// data is in the cache) a CTIO taking the data and one sending the status,
// each CTIO after a pass over the request ring (a CTIO posted while a pass
// is due waits less: at most that pass, 1 us, a command).  The models hold
// no command back for another: a drive serves every command it holds side
// by side, each in its own DriveServiceNs (no queue, seek or rotation of
// one delays the next), and the host link carries each CTIO's data in its
// own FcTransferNs.  So N commands outstanding get N times what one gets,
// however many of them land on one drive; and what write-back writes leave
// for the drives (RAID 5's and 6's parity chunks with them) binds nothing
// the host sees, the drive IOC holding up to 1,024 commands at a time.
struct ModelledCommand {
    double frameNs = 0, driveNs = 0, chipNs = 0, linkNs = 0;
    double Ns() const { return frameNs + driveNs + chipNs + linkNs; }
    // MB/s with `outstanding` commands of `bytes` side by side.
    double Rate(unsigned outstanding, uint32_t bytes) const { return outstanding * bytes / Ns() * 1e3; }
};
ModelledCommand Modelled(const Load& load) {
    ModelledCommand m;
    m.frameNs = double(sim::kFcFrameNs + sim::FcTransferNs(64));
    m.driveNs = load.write ? 0.0 : double(sim::DriveServiceNs(load.bytes));
    m.chipNs = double((load.write ? 2 : 1) * (sim::kIspRequestNs + sim::kIspCtioNs));
    m.linkNs = double(sim::FcTransferNs(load.bytes));
    return m;
}

}  // namespace

// `program_peer_bench CONTROLLER raid6 [SECONDS [ROUNDS [PORT]]]`: two
// programs, each a RAID 6 of five drives (chunks of 128 blocks, as the
// console makes it), one of them with its second member pulled a second
// after its start; one host at a time, one command at a time, half writes
// of 1 to 128 blocks over the first 128 MiB and half reads of as many
// blocks there, in rounds of SECONDS taking turns on the two.  The figure
// is each program's commands a second on the wall clock, the one missing
// a member over the healthy one, and each one's longest command, its 99th
// percentile and its commands over 10 ms; then the same for a socket
// echo, the host's floor.  The programs' portals are on PORT and the port
// after it.
int RaidSixBeside(const std::string& program, double seconds, unsigned rounds, uint16_t port,
                  const std::filesystem::path& dir) {
    // The session not measured idles through the other's round.
    if (seconds <= 0 || seconds > kLongestRound || rounds == 0) {
        std::fprintf(stderr, "program_peer_bench: a round lasts at most %.0f s, and there is one at least\n",
                     kLongestRound);
        return 2;
    }
    roadtest::ArraySpec array{"RAID 6", fw::RAID_LEVEL_6, 5, kChunkBlocks};
    array.fConsoleDefaults = true;
    Program healthy, missing;
    if (!healthy.Start(program, dir / "healthy", array, {}, port) ||
        !missing.Start(program, dir / "missing", array, {"--drive-fault", "2:pull@1000"},
                       uint16_t(port == 0 ? 0 : port + 1))) {
        return 1;
    }
    bench::IscsiInitiator sessions[2];
    if (!Open(sessions[0], healthy.port, kProgramTarget, 0) || !Open(sessions[1], missing.port, kProgramTarget, 0)) {
        return 1;
    }
    // The host's own floor: the same loop against a socket echo in a
    // process of its own.  A command at depth 1 is slow whenever either end
    // does not run for a while (the host's scheduler, a stalled virtual
    // processor), whatever the program does: the echo's round trips over
    // 10 ms count those.
    uint16_t echoPort = 0;
    const pid_t echo = StartEcho(&echoPort);
    struct EchoEnd {
        pid_t pid;
        ~EchoEnd() { End(pid); }
    } echoEnd{echo};
    EchoClient toEcho(echoPort);
    if (echo < 0 || !toEcho.Connected()) {
        std::fprintf(stderr, "program_peer_bench: the socket echo did not start\n");
        return 1;
    }
    // The pull is seen and the array runs without the member.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::mt19937 random(7);
    const std::vector<uint8_t> data(128 * kBlock, 0x5A);
    constexpr uint32_t kWindow = (128u << 20) / kBlock;
    struct Figure {
        uint64_t commands = 0;
        double seconds = 0, longest = 0;
        std::vector<float> times;   // each command's, in seconds
        uint64_t Slow() const {
            return uint64_t(std::count_if(times.begin(), times.end(), [](float t) { return t > kSlowCommand; }));
        }
        double Percentile99() {
            if (times.empty()) return 0;
            const auto at = times.begin() + long(times.size() * 99 / 100);
            std::nth_element(times.begin(), at, times.end());
            return *at;
        }
    };
    // One round on a session; false when a command failed.
    const auto Round = [&](auto& session, double lasting, Figure* f) {
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t tag = 0; Since(start) < lasting; ++tag) {
            const uint32_t blocks = 1 + random() % 128;
            const bool write = random() % 2 == 0;
            const uint32_t lba = random() % (kWindow - blocks);
            const auto sent = std::chrono::steady_clock::now();
            typename std::remove_reference_t<decltype(session)>::Done d;
            if (!session.Submit(tag, write, lba, blocks * kBlock, data.data()) || !session.Reap(&d) ||
                d.tag != tag || d.status != 0) {
                std::fprintf(stderr, "program_peer_bench: a %s of %u blocks at %u failed\n", write ? "write" : "read",
                             blocks, lba);
                return false;
            }
            const double took = Since(sent);
            f->longest = std::max(f->longest, took);
            f->times.push_back(float(took));
            ++f->commands;
        }
        f->seconds += Since(start);
        return true;
    };
    std::printf("program_peer_bench: the controller program on the wall clock, a RAID 6 of 5 drives missing its\n"
                "second member beside a healthy one in another program; one command at a time, half of them\n"
                "writes, of 1 to 128 blocks over 128 MiB; %u rounds of %.1f s taking turns\n",
                rounds, seconds);
    // The healthy array, the one missing a member and the echo, after `head`.
    const auto Print = [](const std::string& head, Figure* f, const char* tail) {
        std::printf("%s: healthy %.0f commands a second (longest %.1f ms, 99%% within %.2f ms, %llu over 10 ms), "
                    "missing a member %.0f (longest %.1f ms, 99%% within %.2f ms, %llu over 10 ms): %.2f of the "
                    "healthy%s\n",
                    head.c_str(), f[0].commands / f[0].seconds, f[0].longest * 1e3, f[0].Percentile99() * 1e3,
                    (unsigned long long)f[0].Slow(), f[1].commands / f[1].seconds, f[1].longest * 1e3,
                    f[1].Percentile99() * 1e3, (unsigned long long)f[1].Slow(),
                    (f[1].commands / f[1].seconds) / (f[0].commands / f[0].seconds), tail);
        std::printf("%s: a socket echo %.0f round trips a second (longest %.1f ms, %llu over 10 ms)\n", head.c_str(),
                    f[2].commands / f[2].seconds, f[2].longest * 1e3, (unsigned long long)f[2].Slow());
    };
    Figure warm;
    if (!Round(sessions[0], 1.0, &warm) || !Round(sessions[1], 1.0, &warm)) return 1;
    if (!sessions[0].AnswerPings() || !sessions[1].AnswerPings() || !Round(toEcho, 1.0, &warm)) return 1;
    Figure all[3];
    for (unsigned i = 0; i < rounds; ++i) {
        Figure f[3];
        for (unsigned k = 0; k < 3; ++k) {
            // Pings are answered at every turn, so that no session waits
            // longer than one round for its answer.
            if (!sessions[0].AnswerPings() || !sessions[1].AnswerPings() ||
                !(k < 2 ? Round(sessions[k], seconds, &f[k]) : Round(toEcho, seconds, &f[k]))) {
                return 1;
            }
            all[k].commands += f[k].commands;
            all[k].seconds += f[k].seconds;
            all[k].longest = std::max(all[k].longest, f[k].longest);
            all[k].times.insert(all[k].times.end(), f[k].times.begin(), f[k].times.end());
        }
        char load[24];
        std::snprintf(load, sizeof load, " (load %.1f)", LoadAverage());
        Print("round " + std::to_string(i + 1), f, load);
    }
    // The pulled member's image was written last before the program
    // started, its peers' since (by the program's end at the latest).
    End(missing.pid);
    missing.pid = -1;
    const auto Written = [&](const char* slot) {
        return std::filesystem::last_write_time(dir / "missing" / "drives" / slot);
    };
    if (Written("slot2.img") >= Written("slot1.img")) {
        std::fprintf(stderr, "program_peer_bench: the RAID 6's second member was written after its pull\n");
        return 1;
    }
    char head[40];
    std::snprintf(head, sizeof head, "%u rounds of %.1f s", rounds, seconds);
    Print(head, all, "");
    return 0;
}

// Where the images lie, said with every figure: a RAM file system (the
// drive model maps its images there) or another.
std::string ImagePlace(const std::filesystem::path& dir) {
    struct statfs fs {};
    const bool ram = statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    return dir.string() + (ram ? " (a RAM file system: the drives' images mapped)"
                               : " (not a RAM file system: every drive transfer a system call)");
}

// A directory of the run's own in `parent`, for its images; empty when
// none could be made (said on standard error).
std::filesystem::path MakeImageDirectory(const std::string& parent, const char* name) {
    std::string path = parent + "/" + name + "-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) {
        std::fprintf(stderr, "program_peer_bench: cannot make a directory in %s for the images: %s\n", parent.c_str(),
                     std::strerror(errno));
        return {};
    }
    return path;
}

int main(int argc, char** argv) {
    // Options first: the images' directory and the units' size.
    std::string images = "/dev/shm";
    int next = 1;
    for (; next + 1 < argc && argv[next][0] == '-' && argv[next][1] == '-'; next += 2) {
        const std::string option = argv[next], value = argv[next + 1];
        char* end = nullptr;
        const unsigned long long mib = std::strtoull(value.c_str(), &end, 10);
        if (option == "--images" && !value.empty()) {
            images = value;
        } else if (option == "--unit" && end != value.c_str() && *end == '\0' && mib >= 1 && mib <= kMostUnitMib) {
            g_unitBytes = mib << 20;
        } else {
            std::fprintf(stderr,
                         "usage: program_peer_bench [--images DIR] [--unit MIB] [CONTROLLER [SECONDS [ROUNDS "
                         "[LOAD[/SHAPE]]]]]\n"
                         "       program_peer_bench [--images DIR] CONTROLLER raid6 [SECONDS [ROUNDS [PORT]]]\n"
                         "--images: the directory the images go in (a directory of their own there), /dev/shm unless "
                         "told;\n--unit: each logical unit's mebibytes, 1 to %llu, 512 unless told\n",
                         (unsigned long long)kMostUnitMib);
            return 2;
        }
    }
    if (next < argc && argv[next][0] == '-' && argv[next][1] == '-') {
        std::fprintf(stderr, "program_peer_bench: %s wants a value\n", argv[next]);
        return 2;
    }
    argc -= next - 1;
    argv += next - 1;
    const std::string program = argc > 1 ? argv[1] : CONTROLLER_PROGRAM;
    if (argc > 2 && std::string(argv[2]) == "raid6") {
        signal(SIGPIPE, SIG_IGN);
        const std::filesystem::path raidDir = MakeImageDirectory(images, "program-raid6");
        if (raidDir.empty()) return 1;
        std::printf("program_peer_bench: images in %s\n", ImagePlace(raidDir).c_str());
        const int status = RaidSixBeside(program, argc > 3 ? std::atof(argv[3]) : 10.0,
                                         argc > 4 ? unsigned(std::atoi(argv[4])) : 3,
                                         argc > 5 ? uint16_t(std::atoi(argv[5])) : 0, raidDir);
        std::filesystem::remove_all(raidDir);
        return status;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    const unsigned rounds = argc > 3 ? unsigned(std::atoi(argv[3])) : 3;
    const std::string only = argc > 4 ? argv[4] : "";   // LOAD[/SHAPE]
    const std::string onlyLoad = only.substr(0, only.find('/'));
    const std::string onlyShape = only.find('/') == std::string::npos ? "" : only.substr(only.find('/') + 1);
    if (seconds <= kFirstSeconds || seconds > kLongestRound || rounds == 0) {
        std::fprintf(stderr,
                     "program_peer_bench: a round lasts more than %.0f s and at most %.0f s, and there is one at least\n",
                     kFirstSeconds, kLongestRound);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path dir = MakeImageDirectory(images, "program-peer");
    if (dir.empty()) return 1;
    const std::string place = ImagePlace(dir);
    int status = 1;
    {
        // CONTROLLER may name two builds, "A,B": each serves the three
        // arrays, B's marked with a star, for a change weighed in one run.
        std::vector<std::string> builds;
        for (size_t at = 0; at != std::string::npos;) {
            const size_t comma = program.find(',', at);
            builds.push_back(program.substr(at, comma == std::string::npos ? comma : comma - at));
            at = comma == std::string::npos ? comma : comma + 1;
        }
        constexpr unsigned kLevels = 3;
        const unsigned kPrograms = kLevels * unsigned(builds.size());
        Tgt tgt;
        std::vector<Program> programs(kPrograms);
        std::vector<std::string> names(kPrograms);
        uint16_t echoPort = 0;
        const pid_t echo = StartEcho(&echoPort);
        roadtest::ArraySpec arrays[kLevels] = {{"RAID 0", fw::RAID_LEVEL_0, kDrives, kChunkBlocks},
                                               {"RAID 5", fw::RAID_LEVEL_5, kDrives, kChunkBlocks},
                                               {"RAID 6", fw::RAID_LEVEL_6, kDrives, kChunkBlocks}};
        bool started = echo > 0 && tgt.Start(dir / "tgt");
        for (unsigned k = 0; k < kPrograms && started; ++k) {
            roadtest::ArraySpec& array = arrays[k % kLevels];
            array.fConsoleDefaults = true;
            array.lBlocks = g_unitBytes / kBlock;
            started = programs[k].Start(builds[k / kLevels], dir / ("raid" + std::to_string(k)), array);
            names[k] = std::string(array.pszName) + (k < kLevels ? "" : "*");
        }
        EchoClient toEcho(echoPort);
        const auto Name = [&](unsigned k) { return k == 0 ? "tgt" : names[k - 1].c_str(); };
        const auto Pid = [&](unsigned k) { return k == 0 ? tgt.pid : programs[k - 1].pid; };
        const auto Port = [&](unsigned k) { return k == 0 ? tgt.port : programs[k - 1].port; };
        const auto TargetName = [&](unsigned k) { return k == 0 ? kPeerTarget : kProgramTarget; };
        const auto Lun = [&](unsigned k) { return uint8_t(k == 0 ? 1 : 0); };
        if (started && toEcho.Connected()) {
            std::printf(
                "program_peer_bench: the controller program on the wall clock (its portal on the loopback,\n"
                "%u memory-backed drives, chunk %u KiB, arrays as the console makes them) against tgt on a RAM\n"
                "file; the same client, a %.0f s warm-up, then %u alternated rounds of %.1f s.  Each line is one\n"
                "figure, the median of the rounds after their first %.0f s (but the first-second lines), with\n"
                "the machine's load average over the rounds; a ratio's least and greatest round are in brackets.\n"
                "Units of %llu MiB; the images in %s.\n",
                kDrives, kChunkBlocks * kBlock / 1024, kWarmUpSeconds, rounds, seconds, kFirstSeconds,
                (unsigned long long)(g_unitBytes >> 20), place.c_str());
            status = 0;
            // One whole pass on each target, alone, its session open only
            // for its own pass, the write-back cache's first burst with it;
            // `again`: each program started again first.
            const auto WholePass = [&](const Load& load, bool again) {
                const Report pass{load, kFillShape};
                std::vector<double> rate(1 + kPrograms), busy(1 + kPrograms);
                std::string failure;
                for (unsigned k = 0; k <= kPrograms && failure.empty(); ++k) {
                    if (again && k != 0 && !programs[k - 1].Restart()) {
                        failure = std::string(Name(k)) + ": did not start again";
                        break;
                    }
                    bench::IscsiInitiator session;
                    if (!Open(session, Port(k), TargetName(k), Lun(k))) {
                        failure = std::string(Name(k)) + ": no session";
                        break;
                    }
                    const Figures f =
                        Measure(session, load, kFillShape.depth, kLongestFill, Pid(k), g_unitBytes / load.bytes);
                    if (!f.failure.empty()) failure = std::string(Name(k)) + ": " + f.failure;
                    rate[k] = f.wholeOpsPerSecond;
                    busy[k] = f.busy;
                }
                // Each figure says the load it was taken at and where the images lay.
                char loadText[512];
                std::snprintf(loadText, sizeof loadText, "load %.1f, images in %s", LoadAverage(), images.c_str());
                const std::string cell = pass.Cell();
                if (!failure.empty()) {
                    std::printf("  %s  failed: %s\n", cell.c_str(), failure.c_str());
                    status = 1;
                    return false;
                }
                // What users may ask of the program: tgt's rate, or the
                // models' where that is lower.
                const ModelledCommand m = Modelled(load);
                const double bound = m.Rate(kFillShape.depth, load.bytes);
                const double wanted = std::min(rate[0] * pass.Scale(), bound);
                std::printf("  %s  tgt     %8.0f MB/s, %llu MiB %s  %s\n", cell.c_str(), rate[0] * pass.Scale(),
                            (unsigned long long)(g_unitBytes >> 20), again ? "over its file" : "into a new file",
                            loadText);
                std::printf("  %s  drives  %8.0f MB/s: %u writes at once, each the command frame's %.1f us, "
                            "two CTIOs' %.0f us and the host link's %.0f us (write-back)  %s\n",
                            cell.c_str(), bound, kFillShape.depth, m.frameNs / 1e3, m.chipNs / 1e3, m.linkNs / 1e3,
                            loadText);
                for (unsigned k = 1; k <= kPrograms; ++k) {
                    // The processor a write took (all the target's threads):
                    // what a loaded machine, or one of two processors, has to
                    // give; and how long the program took to start.
                    std::printf("  %s  %-6s  %8.2fx %s: %.0f against %.0f MB/s, busy %.0f%% of a processor "
                                "against tgt's %.0f%%, %.0f against %.0f us of it a write; %s in %.2f s  %s\n",
                                cell.c_str(), Name(k), rate[k] * pass.Scale() / wanted,
                                wanted < rate[0] * pass.Scale() ? "the drives" : "tgt", rate[k] * pass.Scale(),
                                wanted, 100 * busy[k], 100 * busy[0], 1e6 * busy[k] / rate[k],
                                1e6 * busy[0] / rate[0], again ? "started again" : "started",
                                programs[k - 1].startSeconds, loadText);
                }
                std::fflush(stdout);
                return true;
            };
            const auto Chosen = [&](const Load& load) {
                return std::strstr(load.name, onlyLoad.c_str()) &&
                       Report{load, kFillShape}.Cell().find(onlyShape) != std::string::npos;
            };
            // The rewrite writes over what the fill left: either chosen,
            // both run.
            if ((Chosen(kFill) || Chosen(kRewrite)) && WholePass(kFill, false) && WholePass(kRewrite, true)) {
                // Then each target idle, no session open, once what the
                // rewrite left in the cache has had time to reach the drives.
                constexpr double kSettle = 2.0, kIdle = 5.0;
                std::this_thread::sleep_for(std::chrono::duration<double>(kSettle));
                std::vector<double> before(1 + kPrograms);
                for (unsigned k = 0; k <= kPrograms; ++k) before[k] = CpuSeconds(Pid(k));
                const auto from = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(std::chrono::duration<double>(kIdle));
                const double wall = Since(from);
                const double tgtIdle = (CpuSeconds(Pid(0)) - before[0]) / wall;
                for (unsigned k = 1; k <= kPrograms; ++k) {
                    std::printf("  %-23s %-6s  %8.2f%% of a processor against tgt's %.2f%%, over %.0f s  load %.1f\n",
                                "idle, no session", Name(k), 100 * (CpuSeconds(Pid(k)) - before[k]) / wall,
                                100 * tgtIdle, wall, LoadAverage());
                }
                std::fflush(stdout);
            }
            for (const Load& load : kLoads) {
                if (!std::strstr(load.name, onlyLoad.c_str())) continue;
                for (const Shape& shape : kShapes) {
                    const Report report{load, shape};
                    if (report.Cell().find(onlyShape) == std::string::npos) continue;
                    // Sessions of their own per target (tgt, then the
                    // programs), logged in for this load.  While the others'
                    // rounds run they idle, and answer their targets' pings
                    // between rounds: a target ends a session that does not
                    // (10 s idle, then 20 s to answer), so a round may last up
                    // to 20 s.
                    std::vector<bench::IscsiInitiator> one(1 + kPrograms);
                    std::vector<Hosts> many(1 + kPrograms);
                    bool open = true;
                    for (unsigned k = 0; k <= kPrograms && open; ++k) {
                        open = shape.hosts == 1 ? Open(one[k], Port(k), TargetName(k), Lun(k))
                                                : many[k].Open(Port(k), TargetName(k), Lun(k));
                    }
                    if (!open) {
                        status = 1;
                        break;
                    }
                    // echo, tgt, then the programs
                    const unsigned kTargets = 2 + kPrograms;
                    std::vector<std::vector<Figures>> all(kTargets);
                    std::string failure;
                    const auto Round = [&](double length) {
                        for (unsigned k = 0; k < kTargets && failure.empty(); ++k) {
                            Figures f;
                            if (k == 0) {
                                f = Measure(toEcho, load, shape.depth * shape.hosts, length, echo);
                            } else if (shape.hosts == 1) {
                                f = Measure(one[k - 1], load, shape.depth, length, Pid(k - 1));
                            } else {
                                f = Measure(many[k - 1], load, shape.hosts, length, Pid(k - 1));
                            }
                            if (!f.failure.empty()) {
                                failure = std::string(k == 0 ? "the socket echo" : Name(k - 1)) + ": " + f.failure;
                            }
                            if (length == seconds) all[k].push_back(f);
                            for (unsigned t = 0; t <= kPrograms && failure.empty(); ++t) {
                                if (!(shape.hosts == 1 ? one[t].AnswerPings() : many[t].AnswerPings())) {
                                    failure = std::string(Name(t)) + ": an idle session broke";
                                }
                            }
                        }
                    };
                    Round(kWarmUpSeconds);
                    for (unsigned round = 0; round < rounds && failure.empty(); ++round) Round(seconds);
                    if (!failure.empty()) {
                        std::printf("  %s  failed: %s\n", report.Cell().c_str(), failure.c_str());
                        status = 1;
                        continue;
                    }
                    const auto Of = [&](unsigned k, double Figures::*field) {
                        std::vector<double> v;
                        for (const Figures& f : all[k]) v.push_back(f.*field);
                        return SpreadOf(v);
                    };
                    // Per round, each target against tgt in the same round.
                    const auto RatioToTgt = [&](unsigned k) {
                        std::vector<double> v;
                        for (unsigned r = 0; r < all[k].size(); ++r) {
                            v.push_back(all[k][r].opsPerSecond / all[1][r].opsPerSecond);
                        }
                        return SpreadOf(v);
                    };
                    const Spread loadAverage = Of(1, &Figures::load);
                    char loadText[512];
                    std::snprintf(loadText, sizeof loadText, "load %.1f-%.1f, images in %s", loadAverage.least,
                                  loadAverage.greatest, images.c_str());
                    const std::string cell = report.Cell();
                    const double scale = report.Scale();
                    const char* unit = report.Unit();
                    const Spread echoRate = Of(0, &Figures::opsPerSecond), tgtRate = Of(1, &Figures::opsPerSecond);
                    std::printf("  %s  tgt     %8.0f %s, %.2fx a socket echo's %.0f %s  %s\n", cell.c_str(),
                                tgtRate.median * scale, unit, tgtRate.median / echoRate.median,
                                echoRate.median * scale, unit, loadText);
                    for (unsigned k = 2; k < kTargets; ++k) {
                        const Spread rate = Of(k, &Figures::opsPerSecond), ratio = RatioToTgt(k);
                        std::printf("  %s  %-6s  %8.2fx tgt (%.2f-%.2f): %.0f against %.0f %s  %s\n", cell.c_str(),
                                    Name(k - 1), rate.median / tgtRate.median, ratio.least, ratio.greatest,
                                    rate.median * scale, tgtRate.median * scale, unit, loadText);
                    }
                    // Long reads the drives answer: what the board's models
                    // allow at this depth, so a figure held there is not
                    // taken for the program's own cost.
                    if (!load.write && !report.Iops()) {
                        const unsigned outstanding = shape.hosts * shape.depth;
                        const ModelledCommand m = Modelled(load);
                        const double bound = m.Rate(outstanding, load.bytes);
                        std::printf("  %s  drives  %8.0f %s: %u reads at once, each the command frame's %.1f us, a "
                                    "drive's %.0f us, a CTIO's %.0f us and the host link's %.0f us (read-ahead may "
                                    "pass it)  %s\n",
                                    cell.c_str(), bound, unit, outstanding, m.frameNs / 1e3, m.driveNs / 1e3,
                                    m.chipNs / 1e3, m.linkNs / 1e3, loadText);
                        for (unsigned k = 2; k < kTargets; ++k) {
                            std::printf("  %s  %-6s  %8.0f%% of the drives' bound  %s\n", cell.c_str(), Name(k - 1),
                                        100 * Of(k, &Figures::opsPerSecond).median * scale / bound, loadText);
                        }
                    }
                    for (unsigned k = 2; k < kTargets; ++k) {
                        std::printf("  %s  %-6s  first second %8.0f %s against tgt's %.0f %s  %s\n", cell.c_str(),
                                    Name(k - 1), Of(k, &Figures::firstOpsPerSecond).median * scale, unit,
                                    Of(1, &Figures::firstOpsPerSecond).median * scale, unit, loadText);
                    }
                    if (shape.hosts == 1 && shape.depth == 1) {
                        for (unsigned k = 2; k < kTargets; ++k) {
                            std::printf("  %s  %-6s  latency %8.0f us against tgt's %.0f us (a drive's %.0f us)  %s\n",
                                        cell.c_str(), Name(k - 1), Of(k, &Figures::meanLatencyUs).median,
                                        Of(1, &Figures::meanLatencyUs).median,
                                        double(sim::DriveServiceNs(load.bytes)) / 1e3, loadText);
                        }
                        for (unsigned k = 2; k < kTargets; ++k) {
                            std::printf("  %s  %-6s  99%% within %5.0f us, longest %6.0f us, against tgt's %.0f and %.0f us  "
                                        "%s\n",
                                        cell.c_str(), Name(k - 1), Of(k, &Figures::tailLatencyUs).median,
                                        Of(k, &Figures::longestLatencyUs).median, Of(1, &Figures::tailLatencyUs).median,
                                        Of(1, &Figures::longestLatencyUs).median, loadText);
                        }
                    }
                    for (unsigned k = 2; k < kTargets; ++k) {
                        std::printf("  %s  %-6s  busy %8.0f%% of a processor against tgt's %.0f%%  %s\n", cell.c_str(),
                                    Name(k - 1), 100 * Of(k, &Figures::busy).median, 100 * Of(1, &Figures::busy).median,
                                    loadText);
                    }
                    std::fflush(stdout);
                }
            }
        }
        if (echo > 0) End(echo);
    }
    std::filesystem::remove_all(dir);
    return status;
}
