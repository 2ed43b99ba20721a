/*
 * Gives each contact's reply as the fixed lines of its language, cycled in turn. wanted() reads
 * the first system turn's "- Target language:" and "- CEFR level:" lines through settingLine, and
 * find() maps the language onto a table entry, falling back to English. next() passes that result
 * through linesFor and takes the line that m_next points to for that language key, then moves it
 * on. It returns the line as a one-line JSON object with the language, the level and an empty
 * "remember".
 */
#include "LocalReplies.h"

#include "Models.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <utility>

using namespace Qt::StringLiterals;

namespace {

// One table entry: the language name that wanted() reports, and the lines that next() cycles
// through for it.
struct Lines {
    QString language;
    QStringList lines;
};

// Short everyday lines a contact might send, each asking something back to keep the chat going.
const QList<Lines> &table() {
    // Built once, on the first call, and kept for the whole run, so pointers and references into
    // it stay valid. The first entry, English, is the one linesFor falls back to.
    static const QList<Lines> lines{
        {u"English"_s,
         {u"Hi! Nice to hear from you. How is your day going?"_s,
          u"That sounds good! Tell me a little more about it."_s,
          u"I see. And what are you doing later today?"_s,
          u"Great, thanks for telling me. What do you like to do at the weekend?"_s}},
        {u"Spanish"_s,
         {u"¡Hola! Qué bueno saber de ti. ¿Qué tal tu día?"_s,
          u"¡Qué interesante! Cuéntame un poco más."_s,
          u"Ah, ya veo. ¿Y qué vas a hacer esta tarde?"_s,
          u"Gracias por contármelo. ¿Qué te gusta hacer los fines de semana?"_s}},
        {u"French"_s,
         {u"Salut ! Ça me fait plaisir de te lire. Comment se passe ta journée ?"_s,
          u"C'est super ! Raconte-moi un peu plus."_s,
          u"Ah, je vois. Et qu'est-ce que tu fais ce soir ?"_s,
          u"Merci de me raconter ça. Qu'est-ce que tu aimes faire le week-end ?"_s}},
        {u"German"_s,
         {u"Hallo! Schön, von dir zu hören. Wie läuft dein Tag?"_s,
          u"Das klingt gut! Erzähl mir ein bisschen mehr davon."_s,
          u"Ach so. Und was machst du heute Abend?"_s,
          u"Danke, dass du mir das erzählst. Was machst du gern am Wochenende?"_s}},
        {u"Italian"_s,
         {u"Ciao! Che bello sentirti. Come va la tua giornata?"_s,
          u"Che bello! Raccontami un po' di più."_s,
          u"Ah, capisco. E cosa fai stasera?"_s,
          u"Grazie di avermelo detto. Cosa ti piace fare nel fine settimana?"_s}},
        {u"Portuguese"_s,
         {u"Oi! Que bom falar com você. Como está sendo o seu dia?"_s,
          u"Que legal! Me conta um pouco mais."_s,
          u"Ah, entendi. E o que você vai fazer hoje à noite?"_s,
          u"Valeu por me contar. O que você gosta de fazer no fim de semana?"_s}},
        {u"Dutch"_s,
         {u"Hoi! Leuk om van je te horen. Hoe gaat je dag?"_s,
          u"Dat klinkt goed! Vertel me er wat meer over."_s,
          u"Ah, ik snap het. En wat ga je vanavond doen?"_s,
          u"Bedankt dat je het vertelt. Wat doe je graag in het weekend?"_s}},
        {u"Swedish"_s,
         {u"Hej! Kul att höra från dig. Hur går din dag?"_s,
          u"Det låter bra! Berätta lite mer."_s,
          u"Jaså, jag förstår. Och vad gör du i kväll?"_s,
          u"Tack för att du berättar. Vad gillar du att göra på helgerna?"_s}},
        {u"Polish"_s,
         {u"Cześć! Miło cię słyszeć. Jak mija ci dzień?"_s,
          u"Brzmi super! Opowiedz mi coś więcej."_s,
          u"Aha, rozumiem. A co robisz dziś wieczorem?"_s,
          u"Dzięki, że mi o tym mówisz. Co lubisz robić w weekendy?"_s}},
        {u"Turkish"_s,
         {u"Merhaba! Senden haber almak çok güzel. Günün nasıl geçiyor?"_s,
          u"Kulağa hoş geliyor! Biraz daha anlatır mısın?"_s,
          u"Anladım. Peki bu akşam ne yapıyorsun?"_s,
          u"Anlattığın için teşekkürler. Hafta sonları ne yapmayı seversin?"_s}},
        {u"Indonesian"_s,
         {u"Halo! Senang sekali dengar kabar darimu. Bagaimana harimu?"_s,
          u"Kedengarannya seru! Ceritakan lebih banyak, dong."_s,
          u"Oh, begitu. Terus, nanti malam kamu mau ngapain?"_s,
          u"Makasih sudah cerita. Kamu suka ngapain kalau akhir pekan?"_s}},
        {u"Vietnamese"_s,
         {u"Chào bạn! Rất vui được nói chuyện với bạn. Hôm nay của bạn thế nào?"_s,
          u"Nghe hay quá! Kể thêm cho mình nghe đi."_s,
          u"À, mình hiểu rồi. Tối nay bạn định làm gì?"_s,
          u"Cảm ơn bạn đã kể. Cuối tuần bạn thích làm gì?"_s}},
        {u"Greek"_s,
         {u"Γεια σου! Χαίρομαι που τα λέμε. Πώς πάει η μέρα σου;"_s,
          u"Ωραίο ακούγεται! Πες μου κάτι παραπάνω."_s,
          u"Α, κατάλαβα. Και τι θα κάνεις απόψε;"_s,
          u"Ευχαριστώ που μου το είπες. Τι σου αρέσει να κάνεις το Σαββατοκύριακο;"_s}},
        {u"Russian"_s,
         {u"Привет! Как хорошо, что ты пишешь. Как проходит твой день?"_s,
          u"Звучит здорово! Расскажи мне немного больше."_s,
          u"Понятно. А что ты делаешь сегодня вечером?"_s,
          u"Спасибо за рассказ. Что ты любишь делать по выходным?"_s}},
        {u"Ukrainian"_s,
         {u"Привіт! Як добре, що ти пишеш. Як минає твій день?"_s,
          u"Звучить чудово! Розкажи мені трохи більше."_s,
          u"Зрозуміло. А що ти робиш сьогодні ввечері?"_s,
          u"Дякую за розповідь. Що ти любиш робити на вихідних?"_s}},
        {u"Arabic"_s,
         {u"مرحبا! يسعدني أن أسمع منك. كيف كان يومك؟"_s,
          u"هذا رائع! أخبرني المزيد."_s,
          u"فهمت. وماذا ستفعل هذا المساء؟"_s,
          u"شكرا لأنك أخبرتني. ماذا تحب أن تفعل في عطلة نهاية الأسبوع؟"_s}},
        {u"Hebrew"_s,
         {u"היי! כיף לשמוע ממך. איך עובר היום?"_s,
          u"נשמע נהדר! אשמח לשמוע עוד."_s,
          u"הבנתי. ומה התוכניות להערב?"_s,
          u"תודה ששיתפת. מה הכי כיף לך לעשות בסוף השבוע?"_s}},
        {u"Hindi"_s,
         {u"नमस्ते! आपसे बात करके अच्छा लगा। आपका दिन कैसा जा रहा है?"_s,
          u"यह तो बढ़िया है! मुझे थोड़ा और बताइए।"_s,
          u"अच्छा, ठीक है। आज शाम को आप क्या कर रहे हैं?"_s,
          u"बताने के लिए धन्यवाद। सप्ताहांत में आपको क्या करना पसंद है?"_s}},
        {u"Thai"_s,
         {u"สวัสดี! ดีใจที่ได้คุยกันนะ วันนี้เป็นยังไงบ้าง"_s,
          u"ฟังดูดีจัง! เล่าให้ฟังอีกหน่อยสิ"_s,
          u"อ๋อ เข้าใจแล้ว แล้วเย็นนี้จะทำอะไรเหรอ"_s,
          u"ขอบคุณที่เล่าให้ฟังนะ วันหยุดสุดสัปดาห์ชอบทำอะไร"_s}},
        {u"Chinese"_s,
         {u"你好！很高兴收到你的消息。你今天过得怎么样？"_s,
          u"听起来不错！再多跟我说说吧。"_s,
          u"原来是这样。那你今天晚上打算做什么？"_s,
          u"谢谢你告诉我。你周末喜欢做什么？"_s}},
        {u"Japanese"_s,
         {u"こんにちは！連絡をくれてうれしいです。今日はどんな一日ですか？"_s,
          u"いいですね！もう少し教えてください。"_s,
          u"なるほど。今晩は何をしますか？"_s,
          u"話してくれてありがとう。週末は何をするのが好きですか？"_s}},
        {u"Korean"_s,
         {u"안녕하세요! 연락 주셔서 반가워요. 오늘 하루 어떠세요?"_s,
          u"좋네요! 조금 더 얘기해 주세요."_s,
          u"아, 그렇군요. 오늘 저녁에는 뭐 하세요?"_s,
          u"말해 줘서 고마워요. 주말에는 보통 뭐 하는 걸 좋아하세요?"_s}},
    };
    // Returns a reference to the static list, so find() can hand out pointers into it.
    return lines;
}

// Both sides go through languageKey, so any spelling that languageKey reduces to the same key
// finds the entry; the first match in table order wins.
const Lines *find(const QString &language) {
    const QString key = languageKey(language);
    for (const Lines &entry : table()) {
        if (languageKey(entry.language) == key)
            return &entry;
    }
    // No entry for this key; callers turn this into English.
    return nullptr;
}

// The value of a "- Name: value" line of the system prompt.
QString settingLine(const QString &prompt, QStringView name) {
    // Each line is trimmed first, so indentation in the prompt does not matter; the first matching
    // line wins.
    for (QStringView line : QStringView(prompt).split(u'\n')) {
        line = line.trimmed();
        // The name must follow "- " and be followed at once by ':', so "  - CEFR level: B1 "
        // yields "B1" while "- CEFR levels: B1" matches nothing.
        if (line.startsWith(u"- ") && line.mid(2).startsWith(name) && line.mid(2 + name.size()).startsWith(u':'))
            return line.mid(2 + name.size() + 1).trimmed().toString();
    }
    // Empty when the prompt has no such line, including an empty prompt.
    return {};
}

} // namespace

// Names in table order, English first.
QStringList LocalReplies::languages() {
    QStringList names;
    for (const Lines &entry : table())
        names.append(entry.language);
    return names;
}

// For an unknown language the English lines are returned; the reference points into the static
// table, so it stays valid after the call.
const QStringList &LocalReplies::linesFor(const QString &language) {
    const Lines *entry = find(language);
    return (entry ? entry : &table().constFirst())->lines;
}

// Only the first system turn is read, and a missing one leaves the prompt empty, which gives
// English and A2.
LocalReplies::Wanted LocalReplies::wanted(const QList<PromptMessage> &turns) {
    QString prompt;
    for (const PromptMessage &turn : turns) {
        // The loop stops at the first system turn, so a later system turn is never read.
        if (turn.role == u"system"_s) {
            prompt = turn.content;
            break;
        }
    }
    // "Spanish", or for a contact of any language "whichever the user asks for; now Spanish".
    QString language = settingLine(prompt, u"Target language");
    // Only the text after the last "; now " counts; +6 is the length of "; now ", so "whichever
    // the user asks for; now Spanish" becomes "Spanish".
    if (const qsizetype now = language.lastIndexOf(u"; now "_s); now >= 0)
        language = language.mid(now + 6).trimmed();
    // No language line, or an any-language contact with none chosen yet, falls back to English.
    if (language.isEmpty() || language == u"not chosen yet"_s)
        language = u"English"_s;
    // The table's own name replaces the prompt's spelling, so the reply and the key in m_next are
    // the same for every spelling that languageKey reduces to one key; a language without lines is
    // reported as English.
    if (const Lines *entry = find(language))
        language = entry->language;
    else
        language = u"English"_s;

    // "B1", or "whichever the user asks for; now B1" / "...; now not chosen yet, A2 until then".
    static const QRegularExpression cefr(u"\\b([ABC][12])\\b"_s);
    // Used when the level line is missing or holds no code from A1 to C2.
    QString level = u"A2"_s;
    // The word boundaries reject codes inside longer words, such as "AB12".
    QRegularExpressionMatchIterator matches = cefr.globalMatch(settingLine(prompt, u"CEFR level"));
    // The last code in the value wins: "whichever the user asks for; now not chosen yet, A2 until
    // then" gives A2, and "...; now B1" gives B1.
    while (matches.hasNext())
        level = matches.next().captured(1);
    return {language, level};
}

// Each call moves that language's place on by one, so repeated requests walk through its lines and
// start over.
QString LocalReplies::next(const QList<PromptMessage> &turns) {
    const Wanted w = wanted(turns);
    const QStringList &lines = linesFor(w.language);
    // The first request for a language inserts 0 here, so it starts with that language's first
    // line.
    qsizetype &index = m_next[languageKey(w.language)];
    const QString message = lines.at(index % lines.size());
    // The counter is advanced after the read, so it always points at the line the next request
    // gets.
    ++index;
    // "remember" is always sent as an empty string, so the reply carries nothing to remember.
    const QJsonObject reply{{u"message"_s, message},
                            {u"language"_s, w.language},
                            {u"level"_s, w.level},
                            {u"remember"_s, QString()}};
    // The Compact format keeps the whole reply on one line, encoded as UTF-8.
    return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
}
