// The yield report on a small set of records counted by hand, the same test
// body on an SQLite file and on a private PostgreSQL server; the command run
// end to end; its HTML page opened by headless Chromium.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUuid>
#include <gtest/gtest.h>
#include <memory>

#include "pg_cluster.h"
#include "recordconnection.h"
#include "record_gen.h"
#include "reportcsv.h"
#include "reportdb.h"
#include "reportquery.h"
#include "reportrender.h"

namespace {

const QString kImg1 = QStringLiteral("board-v1.img");
const QString kImg2 = QStringLiteral("board-v2.img");
// A board text may carry anything; the HTML must show it, not run it.
const QString kNasty = QStringLiteral("verify failed <script>alert('x')</script> & \"q\" %2");

// The hand-counted set. Offsets are +1 h, so r11 (23:30 UTC) is a station's
// 2026-03-04. Board A fails, passes, and is burnt again the next day; r05 and
// r06 have neither serial nor chip id (each is a board of its own); D fails
// on two stations; G is interrupted.
QVector<GenRecord> handSet() {
    const auto burn = [](const char *id, const char *start, const char *station, const char *serial,
                         const QString &image, const char *result = "ok", const char *code = nullptr,
                         qint64 ms = 60000) {
        GenRecord r;
        r.id = QLatin1String(id);
        r.started = QLatin1String(start);
        r.station = QLatin1String(station);
        r.serial = serial ? QString::fromLatin1(serial) : QString();
        r.image = image;
        r.result = QLatin1String(result);
        if (code) {
            r.code = QLatin1String(code);
            r.message = QStringLiteral("%1 on %2").arg(QLatin1String(code), r.id);
        }
        r.durationMs = ms;
        return r;
    };
    QVector<GenRecord> v{
        burn("r01", "2026-03-02T08:00:00.000Z", "line-1", "A", kImg1, "failed", "verify-failed"),
        burn("r02", "2026-03-02T08:10:00.000Z", "line-1", "A", kImg1, "ok", nullptr, 60000),
        burn("r03", "2026-03-02T08:20:00.000Z", "line-1", "B", kImg1, "ok", nullptr, 50000),
        burn("r04", "2026-03-02T09:05:00.000Z", "line-2", "", kImg2, "ok", nullptr, 30000),
        burn("r05", "2026-03-02T09:30:00.000Z", "line-2", nullptr, kImg2, "failed", "link-lost"),
        burn("r06", "2026-03-02T09:40:00.000Z", "line-2", nullptr, kImg2, "ok", nullptr, 90000),
        burn("r07", "2026-03-03T07:00:00.000Z", "line-1", "D", kImg2, "failed", "board-refused"),
        burn("r08", "2026-03-03T08:00:00.000Z", "line-2", "D", kImg2, "failed", "board-refused"),
        burn("r09", "2026-03-03T08:30:00.000Z", "line-2", "E", kImg1, "ok", nullptr, 70000),
        burn("r10", "2026-03-03T09:00:00.000Z", "line-1", "A", kImg1, "ok", nullptr, 40000),
        burn("r11", "2026-03-03T23:30:00.000Z", "line-2", "F", kImg1, "ok", nullptr, 80000),
        burn("r12", "2026-03-04T00:10:00.000Z", "line-1", "G", kImg2, "interrupted", "interrupted"),
    };
    v[0].message = kNasty;
    v[3].chip = QStringLiteral("C1");  // no serial: known by its chip id
    v[3].boardInfo = QString::fromUtf8("chip C1 \xc3\xa9\x01 serial none");
    GenRecord card = burn("c1", "2026-03-02T10:00:00.000Z", "line-1", nullptr, kImg1);
    card.jobKind = QStringLiteral("card-write");
    card.link = QStringLiteral("card");
    GenRecord format = burn("c2", "2026-03-03T10:00:00.000Z", "line-1", nullptr, QString(),
                            "failed", "card-unavailable");
    format.jobKind = QStringLiteral("card-format");
    format.link = QStringLiteral("card");
    v << card << format;
    return v;
}

struct Yield {
    qint64 boards, firstPass, finalPass, burns, failedBurns;
};

void expectYield(const ReportYieldRow &r, const Yield &y, const QString &what) {
    SCOPED_TRACE(what.toStdString());
    EXPECT_EQ(r.boards, y.boards);
    EXPECT_EQ(r.firstPass, y.firstPass);
    EXPECT_EQ(r.finalPass, y.finalPass);
    EXPECT_EQ(r.burns, y.burns);
    EXPECT_EQ(r.failedBurns, y.failedBurns);
}

const ReportYieldRow *find(const QVector<ReportYieldRow> &rows, const QString &name) {
    for (const ReportYieldRow &r : rows) {
        if (r.name == name)
            return &r;
    }
    return nullptr;
}

QString cliPath() {
    return QString::fromLocal8Bit(qgetenv("KELFLASH_BINARY_DIR")) +
           QStringLiteral("/cli/kelflash-cli");
}

struct CliRun {
    int status = -1;
    QByteArray out, err;
};

CliRun runCli(const QStringList &args) {
    QProcess p;
    p.start(cliPath(), QStringList{QStringLiteral("report")} + args);
    CliRun r;
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.status = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// One server for the whole run; each test gets a fresh table.
PgCluster *pgServer() {
    static std::unique_ptr<PgCluster> server;
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (PgCluster::available()) {
            server = std::make_unique<PgCluster>();
            if (!server->create()) {
                ADD_FAILURE() << "private PostgreSQL: " << server->error().toStdString();
                server.reset();
            }
        }
    }
    return server.get();
}

class ReportTest : public ::testing::TestWithParam<bool> {
protected:
    bool pg() const { return GetParam(); }

    void SetUp() override {
        if (pg()) {
            server = pgServer();
            if (!server)
                GTEST_SKIP() << "PostgreSQL 15 is not installed (scripts/setup installs it)";
            ASSERT_TRUE(server->psql(QStringLiteral("DROP TABLE IF EXISTS board_record, schema_version")))
                << server->error().toStdString();
            url = server->url();
        } else {
            file = QDir::current().absoluteFilePath(QStringLiteral("records-%1.db").arg(++counter));
            QFile::remove(file);
            url = file;
        }
        genConnection = QStringLiteral("gen-%1").arg(++counter);
        RecordTarget target;
        QString error;
        ASSERT_TRUE(reportTargetFor(url, &target, &error)) << error.toStdString();
        QSqlDatabase db = addRecordConnection(target, genConnection, RecordAccess::ReadWrite);
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(recordGenCreate(db, pg(), &error)) << error.toStdString();
    }

    void TearDown() override {
        if (!genConnection.isEmpty()) {
            QSqlDatabase::database(genConnection, false).close();
            QSqlDatabase::removeDatabase(genConnection);
        }
        if (!file.isEmpty())
            QFile::remove(file);
    }

    void insert(const QVector<GenRecord> &records) {
        QSqlDatabase db = QSqlDatabase::database(genConnection, false);
        db.transaction();
        QString error;
        for (const GenRecord &r : records)
            ASSERT_TRUE(recordGenInsert(db, r, &error)) << r.id.toStdString() << ": "
                                                        << error.toStdString();
        db.commit();
    }

    ReportData compute(const ReportFilter &filter = ReportFilter()) {
        ReportData data;
        RecordTarget target;
        QString error;
        EXPECT_TRUE(reportTargetFor(url, &target, &error)) << error.toStdString();
        EXPECT_EQ(target.kind == RecordTarget::Postgres, pg());
        const QString connection = QStringLiteral("report-%1").arg(++counter);
        EXPECT_TRUE(reportOpenDb(target, connection, &error)) << error.toStdString();
        {
            QSqlDatabase db = QSqlDatabase::database(connection, false);
            EXPECT_TRUE(reportCheckTable(db, &error)) << error.toStdString();
            EXPECT_TRUE(reportCompute(db, pg(), filter, &data, &error)) << error.toStdString();
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
        return data;
    }

    PgCluster *server = nullptr;
    QString url, file, genConnection;
    static int counter;
};

int ReportTest::counter = 0;

TEST_P(ReportTest, FiguresMatchTheHandCount) {
    insert(handSet());
    const ReportData d = compute();
    expectYield(d.total, {9, 5, 6, 12, 5}, QStringLiteral("total"));
    EXPECT_EQ(d.total.activeHours, 7);
    EXPECT_EQ(d.firstStartedUtc, QStringLiteral("2026-03-02T08:00:00.000Z"));
    EXPECT_EQ(d.lastEndedUtc, QStringLiteral("2026-03-04T00:11:00.000Z"));

    ASSERT_EQ(d.perDay.size(), 3);
    expectYield(d.perDay[0], {5, 3, 4, 6, 2}, QStringLiteral("2026-03-02"));
    expectYield(d.perDay[1], {2, 1, 1, 4, 2}, QStringLiteral("2026-03-03"));
    expectYield(d.perDay[2], {2, 1, 1, 2, 1}, QStringLiteral("2026-03-04"));
    EXPECT_EQ(d.perDay[2].name, QStringLiteral("2026-03-04"));

    ASSERT_EQ(d.perStation.size(), 2);
    expectYield(d.perStation[0], {4, 1, 2, 6, 3}, QStringLiteral("line-1"));
    expectYield(d.perStation[1], {5, 4, 4, 6, 2}, QStringLiteral("line-2"));
    EXPECT_EQ(d.perStation[0].activeHours, 4);
    EXPECT_EQ(d.perStation[1].activeHours, 3);
    EXPECT_DOUBLE_EQ(d.perStation[1].boardsPerHour(), 5.0 / 3.0);

    ASSERT_EQ(d.perImage.size(), 2);
    expectYield(*find(d.perImage, kImg1), {4, 3, 4, 6, 1}, kImg1);
    expectYield(*find(d.perImage, kImg2), {5, 2, 2, 6, 4}, kImg2);

    ASSERT_EQ(d.failureCauses.size(), 4);
    const QStringList order{"board-refused", "interrupted", "link-lost", "verify-failed"};
    for (int i = 0; i < order.size(); ++i)
        EXPECT_EQ(d.failureCauses[i].code, order[i]);
    EXPECT_EQ(d.failureCauses[0].count, 2);
    EXPECT_EQ(d.failureCauses[3].example, kNasty);

    ASSERT_EQ(d.burnTimes.size(), 2);
    EXPECT_EQ(d.burnTimes[0].image, kImg1);
    EXPECT_EQ(d.burnTimes[0].burns, 5);
    EXPECT_EQ(d.burnTimes[0].p50, 60000);
    EXPECT_EQ(d.burnTimes[0].p90, 80000);
    EXPECT_EQ(d.burnTimes[0].p99, 80000);
    EXPECT_EQ(d.burnTimes[1].p50, 30000);
    EXPECT_EQ(d.burnTimes[1].p90, 90000);

    ASSERT_EQ(d.failedBoards.size(), 3);
    EXPECT_EQ(d.failedBoardsTotal, 3);
    EXPECT_EQ(d.failedBoards[0].board, QStringLiteral("r05"));  // neither serial nor chip
    EXPECT_EQ(d.failedBoards[0].startedUtc, QStringLiteral("2026-03-02T09:30:00.000Z"));
    EXPECT_EQ(d.failedBoards[1].board, QStringLiteral("D"));
    EXPECT_EQ(d.failedBoards[1].station, QStringLiteral("line-2"));  // its last attempt
    EXPECT_EQ(d.failedBoards[1].attempts, 2);
    EXPECT_EQ(d.failedBoards[2].code, QStringLiteral("interrupted"));

    ASSERT_EQ(d.cardJobs.size(), 2);
    EXPECT_EQ(d.cardJobs[0].jobKind, QStringLiteral("card-format"));
    EXPECT_EQ(d.cardJobs[0].result, QStringLiteral("failed"));
    EXPECT_EQ(d.cardJobs[1].count, 1);
}

TEST_P(ReportTest, FiltersNarrowTheSelection) {
    insert(handSet());
    struct Case {
        const char *name;
        ReportFilter filter;
        Yield total;
        int failedBoards;
        int cardJobs;
    } cases[] = {
        // A's first attempt in this range is r10, which succeeded.
        {"since", {"2026-03-03", "", "", ""}, {5, 3, 3, 6, 3}, 2, 1},
        {"until", {"", "2026-03-02", "", ""}, {5, 3, 4, 6, 2}, 1, 1},
        {"one day", {"2026-03-04", "2026-03-04", "", ""}, {2, 1, 1, 2, 1}, 1, 0},
        {"station", {"", "", "line-2", ""}, {6, 4, 4, 6, 2}, 2, 0},
        {"image", {"", "", "", kImg2}, {5, 2, 2, 6, 4}, 3, 0},
        {"all four", {"2026-03-02", "2026-03-03", "line-1", kImg1}, {2, 1, 2, 4, 1}, 0, 1},
        {"nothing", {"2027-01-01", "", "", ""}, {0, 0, 0, 0, 0}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ReportData d = compute(c.filter);
        expectYield(d.total, c.total, QLatin1String(c.name));
        EXPECT_EQ(d.failedBoards.size(), c.failedBoards);
        qint64 cards = 0;
        for (const ReportCardJobs &j : d.cardJobs)
            cards += j.count;
        EXPECT_EQ(cards, c.cardJobs);
    }
}

TEST_P(ReportTest, EmptyDatabaseGivesAnEmptyReport) {
    const ReportData d = compute();
    EXPECT_TRUE(d.isEmpty());
    EXPECT_EQ(d.total.boards, 0);
    EXPECT_TRUE(d.perDay.isEmpty());
    const QJsonObject json = reportToJson(d);
    EXPECT_EQ(json["summary"].toObject()["boards"].toInt(-1), 0);
    EXPECT_EQ(json["summary"].toObject()["first_pass_yield"].toDouble(-1), 0.0);
    EXPECT_TRUE(reportToHtml(d).contains("no records"));

    const CliRun r = runCli({QStringLiteral("--db"), url, QStringLiteral("--json")});
    EXPECT_EQ(r.status, 0) << r.err.constData();
    EXPECT_EQ(QJsonDocument::fromJson(r.out).object()["summary"].toObject()["burns"].toInt(-1), 0);
}

TEST_P(ReportTest, CommandWritesJsonCsvAndHtml) {
    insert(handSet());
    const CliRun json = runCli({QStringLiteral("--db"), url, QStringLiteral("--station"),
                                QStringLiteral("line-1"), QStringLiteral("--json")});
    ASSERT_EQ(json.status, 0) << json.err.constData();
    const QJsonObject doc = QJsonDocument::fromJson(json.out).object();
    EXPECT_EQ(doc["summary"].toObject()["boards"].toInt(), 4);
    EXPECT_EQ(doc["filter"].toObject()["station"].toString(), QStringLiteral("line-1"));
    EXPECT_EQ(doc["per_station"].toArray().size(), 1);
    EXPECT_FALSE(doc["definitions"].toObject()["throughput"].toString().isEmpty());

    const QString csv = QDir::current().absoluteFilePath(QStringLiteral("records.csv"));
    const CliRun c = runCli({QStringLiteral("--db"), url, QStringLiteral("--csv"), csv});
    ASSERT_EQ(c.status, 0) << c.err.constData();
    QFile f(csv);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    const QList<QByteArray> lines = text.split('\n');
    EXPECT_EQ(lines.size(), 14 + 1 + 1);  // header, 14 records, the empty rest
    EXPECT_TRUE(lines[0].startsWith("record_id,started_utc,ended_utc,utc_offset_s,station_day,"));
    EXPECT_TRUE(lines[1].startsWith("r01,2026-03-02T08:00:00.000Z,2026-03-02T08:01:00.000Z,3600,"
                                    "2026-03-02,line-1,"))
        << lines[1].constData();
    // The message is quoted, its quotes doubled.
    EXPECT_TRUE(text.contains("\"verify failed <script>alert('x')</script> & \"\"q\"\" %2\""));
    EXPECT_TRUE(text.contains(QString::fromUtf8("chip C1 \xc3\xa9").toUtf8()));

    const QString html = QDir::current().absoluteFilePath(QStringLiteral("yield.html"));
    const CliRun h = runCli({QStringLiteral("--db"), url, QStringLiteral("--html"), html});
    ASSERT_EQ(h.status, 0) << h.err.constData();
    QFile hf(html);
    ASSERT_TRUE(hf.open(QIODevice::ReadOnly));
    const QByteArray page = hf.readAll();
    EXPECT_FALSE(page.contains("<script"));
    EXPECT_TRUE(page.contains("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot; %2"));
    for (const char *id : {"chart-days", "chart-stations", "chart-causes", "chart-burntime"})
        EXPECT_TRUE(page.contains(QByteArray("id=\"") + id + '"')) << id;
    EXPECT_FALSE(page.contains("http://") && page.contains("src="));
    EXPECT_TRUE(page.contains("@media print"));
}

TEST_P(ReportTest, UnreadableDatabasesAreClearMessages) {
    QStringList args;
    QString expected;
    if (pg()) {
        // A role that must give a password, given the wrong one.
        ASSERT_TRUE(server->psql(QStringLiteral(
            "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'shift') THEN "
            "CREATE ROLE shift LOGIN PASSWORD 'right'; END IF; END$$")))
            << server->error().toStdString();
        const QString shift = QStringLiteral("postgresql://shift@:%1/%2?host=%3")
                                  .arg(server->port())
                                  .arg(server->database(), server->socketDir());
        qputenv("PGPASSWORD", "wrong");
        const CliRun r = runCli({QStringLiteral("--db"), shift, QStringLiteral("--json")});
        qunsetenv("PGPASSWORD");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.contains("cannot open the database")) << r.err.constData();
        EXPECT_TRUE(r.err.contains("password authentication failed")) << r.err.constData();
        EXPECT_FALSE(r.err.contains("wrong"));  // the password is never shown
        ASSERT_TRUE(server->psql(QStringLiteral("DROP TABLE board_record")));
    } else {
        QSqlDatabase::database(genConnection, false).exec(QStringLiteral("DROP TABLE board_record"));
    }
    const CliRun missing = runCli({QStringLiteral("--db"), url, QStringLiteral("--json")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.contains("no table \"board_record\"")) << missing.err.constData();
    EXPECT_TRUE(missing.out.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Databases, ReportTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "PostgreSQL" : "SQLite");
                         });

TEST(ReportCommand, BadArgumentsAndTargets) {
    QDir::current().mkdir(QStringLiteral("empty-dir"));
    QFile text(QStringLiteral("notes.db"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a database, just a line of text long enough to fill a header\n");
    text.close();
    struct Case {
        QStringList args;
        int status;
        const char *message;
    } cases[] = {
        {{"--json", "--db", "postgresql://kel@[::1/db"}, 2, "the address in [ ] is not closed"},
        {{"--json", "--db", "mysql://kel@host/db"}, 2, "must begin with postgresql://"},
        {{"--json", "--db", "postgresql://kel@host:5432/"}, 2, "names no database"},
        {{"--json", "--db", "postgresql://kel@host/db?foo=1"}, 2, "unknown parameter \"foo\""},
        {{"--json", "--db", "postgresql://kel@host/db?sslmode=x"}, 2, "sslmode \"x\" is none of"},
        {{"--json", "--db", "postgresql://kel@/db?host=/nonexistent-socket-dir"}, 1,
         "cannot open the database postgresql://kel@/db?host=/nonexistent-socket-dir"},
        {{"--json", "--db", "postgresql://kel:secret@host/db"}, 2, "a password in the URL is refused"},
        {{"--json", "--db", "postgresql://kel@host/db?connect_timeout=x"}, 2, "connect_timeout"},
        {{"--json", "--db", "no-such.db"}, 1, "no-such.db: no such database file"},
        {{"--json", "--db", "empty-dir"}, 1, "not a readable database file"},
        {{"--json"}, 1, "data.db: no such database file"},
        {{"--json", "--db", "notes.db"}, 1, "file is not a database"},
        {{"--json", "--since", "2026-13-01"}, 2, "is not a date"},
        {{"--json", "--since", "2026-03-04", "--until", "2026-03-01"}, 2, "is after --until"},
        {{"--station", "x"}, 2, "say what to write"},
        {{"--json", "--html", "x.html"}, 2, "one of --csv, --html and --json"},
        {{"--html"}, 2, "--html needs a value"},
        {{"--json", "--bogus"}, 2, "unknown option '--bogus'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const CliRun r = runCli(c.args);
        EXPECT_EQ(r.status, c.status) << r.err.constData();
        EXPECT_TRUE(r.err.contains(c.message)) << r.err.constData();
        EXPECT_FALSE(r.err.contains("secret"));
    }
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("data.db")));  // not created by a report
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("no-such.db")));
}

TEST(ReportCsv, FieldsAreQuotedAsRfc4180Asks) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"plain", "plain"},         {"a,b", "\"a,b\""},     {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""}, {" lead", "\" lead\""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(reportCsvField(QString::fromUtf8(c.in)), QByteArray(c.out)) << c.in;
    EXPECT_EQ(reportCsvField(QString::fromUtf8("\xc3\xa9t\xc3\xa9")), QByteArray("\xc3\xa9t\xc3\xa9"));
}

TEST(ReportHtml, EscapesEveryMarkupCharacter) {
    EXPECT_EQ(reportHtmlEscape(QStringLiteral("<a href=\"x\">'&'</a>")),
              QStringLiteral("&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"));
    EXPECT_EQ(reportHtmlEscape(QString::fromUtf8("bad\x01" "byte")), QString::fromUtf8("bad\xef\xbf\xbd" "byte"));
}

// The page as a browser renders it: Chromium without a display, its DOM after
// layout and a screenshot (look at it: report_test.wd/yield-chromium.png).
TEST(ReportHtml, RendersInHeadlessChromium) {
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (chromium.isEmpty())
        GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    const QString db = QDir::current().absoluteFilePath(QStringLiteral("chromium.db"));
    QFile::remove(db);
    {
        QSqlDatabase gen = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("chr"));
        gen.setDatabaseName(db);
        ASSERT_TRUE(gen.open());
        QString error;
        ASSERT_TRUE(recordGenCreate(gen, false, &error)) << error.toStdString();
        gen.transaction();
        for (const GenRecord &r : handSet())
            ASSERT_TRUE(recordGenInsert(gen, r, &error)) << error.toStdString();
        // A few weeks more, so that the day chart has something to show.
        ASSERT_TRUE(recordGenExec(gen, recordGenBulkSql(false, 20000, 120), &error)) << error.toStdString();
        gen.commit();
        gen.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("chr"));
    const QString html = QDir::current().absoluteFilePath(QStringLiteral("yield-chromium.html"));
    const CliRun r = runCli({QStringLiteral("--db"), db, QStringLiteral("--html"), html});
    ASSERT_EQ(r.status, 0) << r.err.constData();

    const QString profile = QDir::current().absoluteFilePath(QStringLiteral("chromium-profile"));
    const QStringList common{QStringLiteral("--headless=new"), QStringLiteral("--no-sandbox"),
                             QStringLiteral("--disable-gpu"), QStringLiteral("--user-data-dir=") + profile,
                             QStringLiteral("--enable-logging=stderr"), QStringLiteral("--v=0")};
    const QString url = QStringLiteral("file://") + html;
    QProcess dom;
    dom.start(chromium, common + QStringList{QStringLiteral("--dump-dom"), url});
    ASSERT_TRUE(dom.waitForFinished(120000));
    const QByteArray rendered = dom.readAllStandardOutput();
    const QByteArray log = dom.readAllStandardError();
    EXPECT_FALSE(log.contains("Uncaught")) << log.constData();
    EXPECT_FALSE(log.contains("CONSOLE")) << log.constData();
    EXPECT_EQ(rendered.count("<svg"), 4) << rendered.left(400).constData();
    EXPECT_TRUE(rendered.contains("<rect"));
    EXPECT_TRUE(rendered.contains("KelFlash yield report"));

    const QString png = QDir::current().absoluteFilePath(QStringLiteral("yield-chromium.png"));
    QFile::remove(png);
    QProcess shot;
    shot.start(chromium, common + QStringList{QStringLiteral("--screenshot=") + png,
                                              QStringLiteral("--window-size=1200,1600"), url});
    ASSERT_TRUE(shot.waitForFinished(120000));
    ASSERT_TRUE(QFileInfo::exists(png)) << shot.readAllStandardError().constData();
    EXPECT_GT(QFileInfo(png).size(), 20000);  // a blank page is a few kB
    QDir(profile).removeRecursively();
}

}  // namespace
