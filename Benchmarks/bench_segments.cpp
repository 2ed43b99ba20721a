// Time to lay out 10,000 typical contact messages (Japanese, Chinese, Russian, Spanish) as
// segments with their readings, as the conversation view does when it shows them.
#include "Romanizer.h"
#include "Segments.h"
#include "WordBreaks.h"

#include <QHash>
#include <QRandomGenerator>
#include <QStringList>
#include <chrono>
#include <cstdio>

namespace {

// A language name, as passed to `WordBreaks` and `Romanizer`, with the eight sample sentences its
// messages are assembled from.
struct Language {
    QString name;
    QStringList sentences;
};

QList<Language> languages() {
    return {
        {QStringLiteral("Japanese"),
         {QStringLiteral("今日はとても暑いですね。"), QStringLiteral("週末は友達と映画を見に行きました。"),
          QStringLiteral("日本語の勉強はどうですか？"),
          QStringLiteral("カフェでコーヒーを飲みながら本を読みます。"),
          QStringLiteral("明日の天気はどうかな。"), QStringLiteral("ラーメンが大好きです！"),
          QStringLiteral("最近、料理を始めました。"), QStringLiteral("東京の地下鉄はとても便利です。")}},
        {QStringLiteral("Chinese"),
         {QStringLiteral("你今天过得怎么样？"), QStringLiteral("我周末和朋友去看了电影。"),
          QStringLiteral("学习中文很有意思。"), QStringLiteral("我喜欢在咖啡馆看书。"),
          QStringLiteral("明天的天气怎么样？"), QStringLiteral("这家饭馆的饺子非常好吃！"),
          QStringLiteral("最近我开始学做饭了。"), QStringLiteral("北京的地铁很方便。")}},
        {QStringLiteral("Russian"),
         {QStringLiteral("Как прошёл твой день?"), QStringLiteral("В выходные я ходил в кино с друзьями."),
          QStringLiteral("Учить русский язык очень интересно."),
          QStringLiteral("Я люблю читать книги в кафе."), QStringLiteral("Какая завтра будет погода?"),
          QStringLiteral("Борщ — это моё любимое блюдо!"), QStringLiteral("Недавно я начал готовить."),
          QStringLiteral("Метро в Москве очень удобное.")}},
        {QStringLiteral("Spanish"),
         {QStringLiteral("¿Qué tal tu día?"), QStringLiteral("El fin de semana fui al cine con mis amigos."),
          QStringLiteral("Aprender español es muy interesante."),
          QStringLiteral("Me encanta leer libros en el café."), QStringLiteral("¿Qué tiempo hará mañana?"),
          QStringLiteral("¡La paella es mi plato favorito!"), QStringLiteral("Hace poco empecé a cocinar."),
          QStringLiteral("El metro de Madrid es muy cómodo.")}},
    };
}

// One generated message with its language and the glosses prepared before timing.
struct Message {
    QString language;
    QString text;
    QList<WordGloss> glosses;
};

} // namespace

int main() {
    constexpr int count = 10000;
    QRandomGenerator random(42);
    const QList<Language> pool = languages();

    // Messages of two or three sentences, glossed word by word as the prefetch leaves them.
    QList<Message> messages;
    messages.reserve(count);
    // `i % pool.size()` cycles through the four languages, so each gets 2,500 of the 10,000
    // messages and no per-language count below is zero.
    for (int i = 0; i < count; ++i) {
        const Language &language = pool[i % pool.size()];
        Message m;
        m.language = language.name;
        // `bounded(2)` yields 0 or 1, so each message has 2 or 3 sentences.
        const int sentences = 2 + int(random.bounded(2));
        for (int s = 0; s < sentences; ++s) {
            // Sentences are joined by a space except in Japanese and Chinese, where they follow
            // each other directly.
            if (s > 0 && language.name != u"Japanese" && language.name != u"Chinese")
                m.text += u' ';
            m.text += language.sentences[int(random.bounded(qsizetype(language.sentences.size())))];
        }
        // One gloss per word that `WordBreaks` finds, all with the same placeholder text. They are
        // made before timing, so only segmenting and readings are measured.
        for (const QString &word : WordBreaks::words(m.text, m.language))
            m.glosses.append(WordGloss{word, QStringLiteral("gloss")});
        messages.append(m);
    }

    // One pass to make the iterators and transforms, as the first message on screen would.
    for (const Language &language : pool) {
        // The results are discarded; the calls only bring each language's breaker and romanizer
        // into use before the timed passes.
        WordBreaks::ranges(language.sentences[0], language.name);
        Romanizer::romanize(language.sentences[0], language.name);
    }

    // First sight: every message as if its words had never been read before. Again: the same
    // messages laid out a second time (readings remembered, as when the view lays them out anew).
    for (const bool firstSight : {true, false}) {
        using Clock = std::chrono::steady_clock;
        QHash<QString, double> microsByLanguage;
        QHash<QString, int> countByLanguage;
        double total = 0;
        for (const Message &m : messages) {
            // Readings are forgotten before `messageStart` is taken, so the forgetting itself is
            // left out of each message's time.
            if (firstSight)
                Romanizer::forgetReadings();
            const auto messageStart = Clock::now();
            const QString language = m.language;
            // `Segments::build` gets word boundaries through this callback, which answers with
            // `WordBreaks::ranges` for the message's language.
            const QList<Segment> segments = Segments::build(m.text, m.glosses, [&language](QStringView text) {
                return WordBreaks::ranges(text, language);
            });
            for (const Segment &segment : segments) {
                // Each segment's slice of the message, from `start()` with length `end() -
                // start()`, is romanized. The reading is discarded; only the time counts.
                const std::optional<QString> reading = Romanizer::romanize(
                    QStringView(m.text).sliced(segment.start(), segment.end() - segment.start()), language);
                Q_UNUSED(reading);
            }
            const double micros =
                std::chrono::duration<double, std::micro>(Clock::now() - messageStart).count();
            // `QHash::operator[]` inserts a zero on first use, so each language's sum and count
            // start from 0.
            microsByLanguage[language] += micros;
            ++countByLanguage[language];
            total += micros;
        }
        const char *kind = firstSight ? "first sight" : "again";
        std::printf("segments+readings (%s): %.1f us per message, %d messages\n", kind, total / count, count);
        for (const Language &language : pool) {
            std::printf("segments+readings (%s) %s: %.1f us per message\n", kind, qPrintable(language.name),
                        microsByLanguage[language.name] / countByLanguage[language.name]);
        }
    }
    return 0;
}
