// What a record carries: database URLs, the board's identifiers, the image's
// digest and the station's facts.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <vector>

#include "boardidentity.h"
#include "fleetsettings.h"
#include "imagedigest.h"
#include "recordtarget.h"
#include "settings.h"

namespace {

TEST(DatabaseUrl, GoodUrlsGiveTheirParts) {
    struct Case {
        const char *url;
        const char *host;
        int port;
        const char *user;
        const char *database;
    };
    const Case cases[] = {
        {"postgresql://kel@db.line1:6543/fleet", "db.line1", 6543, "kel", "fleet"},
        {"postgres://kel@db.line1/fleet", "db.line1", 5432, "kel", "fleet"},
        {"POSTGRESQL://station%201@10.0.0.5:5432/kel%2Dfleet", "10.0.0.5", 5432, "station 1",
         "kel-fleet"},
        {"postgresql://kel@[::1]:5433/fleet", "::1", 5433, "kel", "fleet"},
        {"postgresql://kel@/fleet?host=/run/postgresql", "/run/postgresql", 5432, "kel", "fleet"},
        {"postgresql://kel@:5499/fleet?host=/tmp/x&connect_timeout=2", "/tmp/x", 5499, "kel",
         "fleet"},
        {"postgresql://kel@%2Frun%2Fpostgresql/fleet", "/run/postgresql", 5432, "kel", "fleet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        RecordTarget t;
        QString error;
        ASSERT_TRUE(parseDatabaseUrl(QString::fromUtf8(c.url), &t, &error)) << qPrintable(error);
        EXPECT_EQ(t.kind, RecordTarget::Postgres);
        EXPECT_EQ(t.host, QString::fromUtf8(c.host));
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.user, QString::fromUtf8(c.user));
        EXPECT_EQ(t.database, QString::fromUtf8(c.database));
    }
    RecordTarget t;
    QString error;
    ASSERT_TRUE(parseDatabaseUrl(QStringLiteral("sqlite:/srv/kel/records.db"), &t, &error));
    EXPECT_EQ(t.kind, RecordTarget::Sqlite);
    EXPECT_EQ(t.sqlitePath, QStringLiteral("/srv/kel/records.db"));
}

TEST(DatabaseUrl, BadUrlsSayWhatIsWrongAndNeverShowAPassword) {
    const std::pair<const char *, const char *> cases[] = {
        {"", "it is empty"},
        {"mysql://kel@db/fleet", "must begin with postgresql://"},
        {"postgresql:/kel@db/fleet", "must begin with postgresql://"},
        {"postgresql://db.line1:5432/fleet", "names no user"},
        {"postgresql://@db.line1/fleet", "names no user"},
        {"postgresql://kel:S3cret@db.line1/fleet", "password in the URL is refused"},
        {"postgresql://kel@db.line1/fleet?password=S3cret", "password in the URL is refused"},
        {"postgresql://kel@db.line1:54x2/fleet", "port \"54x2\" is not a number"},
        {"postgresql://kel@db.line1:70000/fleet", "port \"70000\" is not a number"},
        {"postgresql://kel@db.line1:/fleet", "port after ':' is missing"},
        {"postgresql://kel@db.line1", "names no database"},
        {"postgresql://kel@db.line1/", "names no database"},
        {"postgresql://kel@db.line1/a/b", "contains '/'"},
        {"postgresql://kel@/fleet", "names no host"},
        {"postgresql://kel@[::1/fleet", "not closed"},
        {"postgresql://kel@db/fleet?sslmode=maybe", "sslmode \"maybe\""},
        {"postgresql://kel@db/fleet?timeout=3", "unknown parameter \"timeout\""},
        {"postgresql://kel@db/fleet?host", "has no value"},
        {"postgresql://kel@db/fl%zzeet", "names no database"},
        {"postgresql://kel@db line/fleet", "space"},
        {"postgresql://kel@db/fleet#x", "fragment"},
        {"sqlite:", "names no file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        RecordTarget t;
        QString error;
        EXPECT_FALSE(parseDatabaseUrl(QString::fromUtf8(c.first), &t, &error));
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.second))) << qPrintable(error);
        EXPECT_FALSE(error.contains(QStringLiteral("S3cret"))) << qPrintable(error);
    }
    EXPECT_EQ(maskedDatabaseUrl(QStringLiteral("postgresql://kel:S3cret@db/fleet")),
              QStringLiteral("postgresql://kel:***@db/fleet"));
}

// The report's --db also takes a file's name; the station's setting does not.
TEST(DatabaseUrl, BarePathsAreSqliteFilesWhereTheCallerAllowsThem) {
    const struct {
        const char *text;
        BarePath bare;
        const char *sqlitePath;  // nullptr: refused, with this message
        const char *message;
    } cases[] = {
        {"data.db", BarePath::Sqlite, "data.db", nullptr},
        {"/srv/line 1/records.db", BarePath::Sqlite, "/srv/line 1/records.db", nullptr},
        {"./notes:2026.db", BarePath::Sqlite, "./notes:2026.db", nullptr},
        {"sqlite:/srv/kel/records.db", BarePath::Sqlite, "/srv/kel/records.db", nullptr},
        {"data.db", BarePath::Refused, nullptr, "must begin with postgresql://"},
        {"postgresql:/kel@db/fleet", BarePath::Sqlite, nullptr, "must begin with postgresql://"},
        {"mysql://kel@db/fleet", BarePath::Sqlite, nullptr, "must begin with postgresql://"},
        {"postgresql://kel@db line/fleet", BarePath::Sqlite, nullptr, "space"},
        {"data\x01.db", BarePath::Sqlite, nullptr, "control character"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        RecordTarget t;
        QString error;
        EXPECT_EQ(parseDatabaseUrl(QString::fromUtf8(c.text), &t, &error, c.bare),
                  c.sqlitePath != nullptr);
        if (c.sqlitePath) {
            EXPECT_EQ(t.kind, RecordTarget::Sqlite);
            EXPECT_EQ(t.sqlitePath, QString::fromUtf8(c.sqlitePath));
        } else {
            EXPECT_TRUE(error.contains(QString::fromUtf8(c.message))) << qPrintable(error);
        }
    }
    // As a user would write them: the usual port left out.
    RecordTarget t;
    QString error;
    for (const char *url : {"postgresql://kel@/fleet?host=/run/postgresql",
                            "postgresql://kel@:5499/fleet?host=/tmp/x",
                            "postgresql://kel@db.line1:6543/fleet", "postgresql://kel@[::1]/fleet"}) {
        ASSERT_TRUE(parseDatabaseUrl(QString::fromUtf8(url), &t, &error)) << qPrintable(error);
        EXPECT_EQ(t.displayText(), QString::fromUtf8(url));
    }
}

TEST(BoardIdentity, IdentifiersFromTheLinkAndTheText) {
    struct Case {
        QString text;
        QByteArray chip;
        QString chipId;
        QString serial;
    };
    const Case cases[] = {
        // Today's boards: the link's chip id only, no serial number in the text.
        {QStringLiteral("USB设备：1-2\n启动阶段：BROM\n安全启动：否"), "KV2A0001", "KV2A0001", ""},
        {QStringLiteral("UART设备：/dev/ttyUSB0"), QByteArray("\x01\xff\x10", 3), "01ff10", ""},
        {QStringLiteral("USB设备：1-2\n序列号：  SN-0042 \n芯片ID：C0FFEE"), {}, "C0FFEE",
         "SN-0042"},
        {QStringLiteral("Serial Number: X1\r\nChip-ID: abc"), "LINK", "LINK", "X1"},
        {QStringLiteral("SN:\nserial_no: 77"), {}, "", "77"},
        {QString(), {}, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.text));
        const BoardIdentity id = parseBoardIdentity(c.text, c.chip);
        EXPECT_EQ(id.chipId, c.chipId);
        EXPECT_EQ(id.serialNumber, c.serial);
    }
}

TEST(ImageDigest, ComputedOnceWhileSizeAndTimeStay) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("demo.img"));
    auto write = [&](const QByteArray &data) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
    };
    write("abc");
    const QString abc = QStringLiteral(
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const int before = ImageDigest::computedCount();
    // Several burns asking at once all get the digest.
    std::vector<QString> got(4);
    std::vector<QThread *> threads;
    for (int i = 0; i < 4; ++i)
        threads.push_back(QThread::create([&, i] { got[i] = ImageDigest::sha256(path); }));
    for (QThread *t : threads)
        t->start();
    for (QThread *t : threads) {
        t->wait();
        delete t;
    }
    for (const QString &d : got)
        EXPECT_EQ(d, abc);
    const int afterFirst = ImageDigest::computedCount();
    EXPECT_GE(afterFirst - before, 1);
    EXPECT_EQ(ImageDigest::sha256(path), abc);
    EXPECT_EQ(ImageDigest::computedCount(), afterFirst);

    // Another content of another size, then of the same size at another time.
    write("abcd");
    EXPECT_EQ(ImageDigest::sha256(path),
              QStringLiteral("88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589"));
    QThread::msleep(20);
    write("abcx");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime));
    f.close();
    EXPECT_NE(ImageDigest::sha256(path).left(8), QStringLiteral("88d4266f"));
    EXPECT_EQ(ImageDigest::computedCount(), afterFirst + 2);

    QString error;
    EXPECT_TRUE(ImageDigest::sha256(dir.filePath(QStringLiteral("none.img")), &error).isEmpty());
    EXPECT_FALSE(error.isEmpty());
}

TEST(StationFacts, SettingsThenDefaults) {
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("KelFlash.ini")));
    StationFacts f = stationFacts(settings);
    EXPECT_FALSE(f.station.isEmpty());
    EXPECT_FALSE(f.operatorName.isEmpty());
    EXPECT_EQ(f.programVersion, recordProgramVersion());
    EXPECT_FALSE(f.programVersion.isEmpty());

    settings.setValue(QStringLiteral("fleet"), QStringLiteral("station"), QStringLiteral("L1-S3"));
    settings.setValue(QStringLiteral("fleet"), QStringLiteral("operator"), QStringLiteral("bob"));
    f = stationFacts(settings);
    EXPECT_EQ(f.station, QStringLiteral("L1-S3"));
    EXPECT_EQ(f.operatorName, QStringLiteral("bob"));
    EXPECT_EQ(stationFacts(settings, QStringLiteral("carol")).operatorName,
              QStringLiteral("carol"));

    const BoardRecord r = BoardRecord::begin(f, QStringLiteral("burn"), QStringLiteral("usb"));
    EXPECT_EQ(r.recordId.size(), 36);
    EXPECT_EQ(r.stationDay,
              r.startedUtc.toOffsetFromUtc(r.utcOffsetS).date().toString(Qt::ISODate));
    EXPECT_EQ(r.station, QStringLiteral("L1-S3"));

    RecordTarget t;
    QString error;
    ASSERT_TRUE(recordTargetFor(settings, QString(), &t, &error));
    EXPECT_EQ(t.kind, RecordTarget::Sqlite);
    EXPECT_TRUE(t.sqlitePath.endsWith(QStringLiteral("/data.db")));
    settings.setValue(QStringLiteral("fleet"), QStringLiteral("database"),
                      QStringLiteral("postgresql://kel@db/fleet"));
    ASSERT_TRUE(recordTargetFor(settings, QString(), &t, &error));
    EXPECT_EQ(t.host, QStringLiteral("db"));
    // --db wins over the setting; a bad one is refused.
    ASSERT_TRUE(recordTargetFor(settings, QStringLiteral("postgres://kel@other/x"), &t, &error));
    EXPECT_EQ(t.host, QStringLiteral("other"));
    EXPECT_FALSE(recordTargetFor(settings, QStringLiteral("postgres://other/x"), &t, &error));
}

}  // namespace
