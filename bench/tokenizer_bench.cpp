// Throughput of the tokenizer on one core: plain English prose (the ASCII fast path) and
// mixed-script prose with accents, Cyrillic, Greek and CJK (the ICU path). Documents of a few
// kilobytes each are indexed the way insertion does it, with a fresh term map per document.
//
//   tokenizer_bench [seconds-per-measurement]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/text/phrase.h"
#include "core/text/tokenizer.h"

using namespace quelvarn;

namespace {

// Each paragraph ends in a space, so concatenated paragraphs keep their last and first words
// apart.
const char* const kEnglish[] = {
    "The harbour was quiet on the morning the survey ship came back, and nobody on the quay "
    "seemed to notice that her mainmast had been replaced with a spar two metres shorter. ",
    "Margaret kept the ledger for the cooperative: every delivery of barley, every sack of "
    "flour sold on credit, and, in the margins, small notes about who still owed what. ",
    "When the committee finally met in March, the first item on the agenda was the roof of "
    "the old school, which had leaked through three winters and was now beyond patching. ",
    "Version 2.4.1 of the firmware fixed the e-mail relay, but the Wi-Fi module still dropped "
    "its connection whenever the room temperature rose above 31 degrees. ",
    "It is easy to forget how much of a city's character lives in its small businesses: the "
    "cobbler, the locksmith, the stall that sells nothing but buttons and thread. ",
    "He argued, not unreasonably, that a bridge built to last a hundred years should not be "
    "judged by what it cost in the first ten; the council was not persuaded. ",
    "Most of the letters were written in pencil, and the oldest ones had faded so badly that "
    "the archivist read them under a raking light, one line at a time. ",
    "By the late afternoon the wind had turned to the north-east, the ferry was cancelled, and "
    "the passengers who had waited since noon drifted back towards the station hotel. ",
};

const char* const kMixed[] = {
    "Le café de la gare ouvre à sept heures; on y sert une crème brûlée que les habitués "
    "décrivent comme « la meilleure de la région », ce qui reste à démontrer. ",
    "Die Brücke über die Weißach wurde 1897 eröffnet und nach dem Hochwasser von 1954 "
    "vollständig erneuert; heute überqueren sie täglich über zwölftausend Fahrzeuge. ",
    "Москва — столица России и крупнейший город страны. Весной 2024 года в городе открылись "
    "три новые станции метро, а старый вокзал закрыли на реконструкцию. ",
    "Η Αθήνα είναι η πρωτεύουσα της Ελλάδας και μία από τις αρχαιότερες πόλεις του κόσμου· "
    "ΟΔΟΣ ΕΡΜΟΥ, ΣΥΝΤΑΓΜΑ, ΠΛΑΚΑ. ",
    "東京の図書館は、毎週月曜日が休館日です。新しい閲覧室では、デジタル資料を自由に検索できます。 ",
    "北京大学图书馆收藏了大量古籍和近代报刊，研究人员可以在线预约阅览。 ",
    "Smörgåsbord, jalapeño, naïve façade, Ångström and İstanbul all survive the trip through "
    "normalization with their accents removed and their letters lowercased. ",
    "The quarterly report (Q3-2024) lists revenue of 4.2 million and a headcount of 118, up "
    "from 97 a year earlier. ",
    "서울의 지하철은 아침 출근 시간에 매우 붐빕니다. 시민들은 스마트폰으로 열차 도착 시간을 확인합니다. ",
};

// Each document concatenates paragraphs from index k until it holds at least doc_bytes, so it can
// overshoot by up to one paragraph. Documents are added until the total reaches total_bytes. The
// next start is (k*7+3)%N. For N=8 this cycles 0, 3, 0, so only two distinct openings occur. For
// N=9 it cycles 0, 3, 6.
template <size_t N>
std::vector<std::string> make_docs(const char* const (&paras)[N], size_t doc_bytes, size_t total_bytes) {
    std::vector<std::string> docs;
    size_t total = 0;
    size_t k = 0;
    while (total < total_bytes) {
        std::string d;
        // Rotate the starting paragraph so documents differ from one another.
        for (size_t j = k; d.size() < doc_bytes; ++j) d += paras[j % N];
        total += d.size();
        docs.push_back(std::move(d));
        k = (k * 7 + 3) % N;
    }
    return docs;
}

size_t bytes_of(const std::vector<std::string>& docs) {
    size_t n = 0;
    for (const auto& d : docs) n += d.size();
    return n;
}

// Best of several timed passes, in MB/s (10^6 bytes per second).
template <class Fn>
double measure(const std::vector<std::string>& docs, double seconds, Fn&& fn) {
    using clock = std::chrono::steady_clock;
    // The corpus size is computed once, outside the timed passes.
    const double bytes = static_cast<double>(bytes_of(docs));
    double best = 0;
    const auto until = clock::now() + std::chrono::duration<double>(seconds);
    // A do-while runs at least one full pass even when seconds is 0 or negative.
    do {
        const auto t0 = clock::now();
        for (const auto& d : docs) fn(d);
        const double dt = std::chrono::duration<double>(clock::now() - t0).count();
        // Keeps the fastest pass, not the mean. For example, 16e6 bytes in 0.1 s gives 160 MB/s.
        best = std::max(best, bytes / dt / 1e6);
    } while (clock::now() < until);
    return best;
}

// Each timed call writes its result here through a volatile store, so the calls cannot be dropped
// as unused work.
volatile size_t g_sink;

void report(const char* name, const std::vector<std::string>& docs, double seconds) {
    uint64_t tokens = 0;
    // Tokens are counted in one untimed tokenize pass, only for the bytes-per-token figure.
    for (const auto& d : docs) tokens += tokenize(d).size();
    std::printf("%s: %zu documents, %.1f MB, %.1f bytes/token\n", name, docs.size(),
                bytes_of(docs) / 1e6, static_cast<double>(bytes_of(docs)) / static_cast<double>(tokens));

    // A fresh counter and TermCounts per document, as insertion uses them, so map growth is part
    // of the measured cost.
    const double fe = measure(docs, seconds, [](const std::string& d) {
        uint32_t counter = 0;
        TermCounts counts;
        for_each_token(d, counter, counts);
        g_sink = g_sink + counter + counts.size();
    });
    const double tk = measure(docs, seconds, [](const std::string& d) { g_sink = g_sink + tokenize(d).size(); });
    const double nm = measure(docs, seconds, [](const std::string& d) { g_sink = g_sink + normalize_search_text(d).size(); });
    // The phrase vector is built once, outside the timed lambda.
    const std::vector<std::string> phrase = {"no", "such", "phrase"};
    const double ph = measure(docs, seconds, [&](const std::string& d) { g_sink = g_sink + text_contains_phrase_fast(d, phrase); });
    std::printf("  for_each_token             %8.1f MB/s\n", fe);
    std::printf("  tokenize                   %8.1f MB/s\n", tk);
    std::printf("  normalize_search_text      %8.1f MB/s\n", nm);
    std::printf("  text_contains_phrase_fast  %8.1f MB/s (no match, full scan)\n", ph);
}

}  // namespace

int main(int argc, char** argv) {
    // atof gives 0 for a non-numeric argument, which still means one pass per measurement.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    // 16u << 20 is 16,777,216 bytes per corpus, in documents of at least 3,000 bytes.
    const auto english = make_docs(kEnglish, 3000, 16u << 20);
    const auto mixed = make_docs(kMixed, 3000, 16u << 20);
    report("English ASCII prose", english, seconds);
    report("Mixed-script prose", mixed, seconds);
    return 0;
}
