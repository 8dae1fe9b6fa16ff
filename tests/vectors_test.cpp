// SPDX-License-Identifier: MIT
// The committed test vectors of docs/FORMAT.md (tests/vectors): the generator
// still makes them byte for byte, FORMAT.md quotes the known answers it makes,
// vardelin-cli gives every vector the verdict its MANIFEST line names, and
// accepts or refuses every password as PASSWORDS says.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString vectorsDir() { return qEnvironmentVariable("VARDELIN_VECTORS"); }

// The sanitizer build skips the vector whose key derivation takes 1 GiB.
bool skipExpensive() { return qEnvironmentVariable("VARDELIN_SKIP_EXPENSIVE") == u"1"; }

// A cost the reader accepts but which takes more than 64 MiB to derive.
bool isExpensive(const QByteArray &file)
{
    if (file.size() < 18 || !file.startsWith("VARDELIN"))
        return false;
    const quint32 ops = qFromLittleEndian<quint32>(file.constData() + 10);
    const quint32 mem = qFromLittleEndian<quint32>(file.constData() + 14);
    return ops >= 1 && ops <= 4 && mem > 65536 && mem <= 1048576;
}

QStringList filesIn(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// The tab-separated lines of a table in tests/vectors, comments left out.
QList<QList<QByteArray>> tableRows(const QString &name)
{
    QList<QList<QByteArray>> rows;
    for (const QByteArray &line : readAll(vectorsDir() + '/' + name).split('\n'))
        if (!line.isEmpty() && !line.startsWith('#'))
            rows.append(line.split('\t'));
    return rows;
}

// A password field: hex, or - for the empty password (never an empty field).
QByteArray passwordOf(const QByteArray &field) { return field == "-" ? QByteArray() : QByteArray::fromHex(field); }

// vardelin-cli decrypt with the password in a file, ended by LF as any editor would.
// Returns its exit status, or -1 if it did not end normally.
int decryptWithCli(const QString &file, const QByteArray &password, const QString &out, QString *message = nullptr)
{
    QTemporaryDir dir;
    QFile pw(dir.filePath("password"));
    if (!dir.isValid() || !pw.open(QIODevice::WriteOnly) || pw.write(password + '\n') != password.size() + 1)
        return -1;
    pw.close();
    QProcess cli;
    cli.setStandardInputFile(QProcess::nullDevice());
    cli.start(qEnvironmentVariable("VARDELIN_CLI"), {"decrypt", "--password-file", pw.fileName(), file, out});
    if (!cli.waitForFinished(300000) || cli.exitStatus() != QProcess::NormalExit)
        return -1;
    if (message)
        *message = QString::fromUtf8(cli.readAllStandardError()).trimmed();
    return cli.exitCode();
}

} // namespace

class VectorsTest : public QObject {
    Q_OBJECT

private slots:
    void generatorReproducesTheCommittedFiles()
    {
        QTemporaryDir made;
        QVERIFY(made.isValid());
        QStringList args;
        if (skipExpensive())
            args << "--skip-expensive";
        QProcess generator;
        generator.start(qEnvironmentVariable("VARDELIN_MAKE_VECTORS"), args << made.path());
        QVERIFY(generator.waitForFinished(300000));
        QVERIFY2(generator.exitStatus() == QProcess::NormalExit && generator.exitCode() == 0,
                 generator.readAllStandardError().constData());

        QStringList committed = filesIn(vectorsDir());
        QVERIFY(committed.contains("MANIFEST"));
        QVERIFY(committed.contains("kat.txt"));
        if (skipExpensive()) {
            committed.removeIf([](const QString &name) { return isExpensive(readAll(vectorsDir() + '/' + name)); });
            QCOMPARE(committed.size(), filesIn(vectorsDir()).size() - 1);
        }
        QCOMPARE(filesIn(made.path()), committed);
        for (const QString &name : committed)
            QVERIFY2(readAll(made.filePath(name)) == readAll(vectorsDir() + '/' + name), qPrintable(name + " differs"));
    }

    void knownAnswersAreInTheFormatDocument()
    {
        const QByteArray kat = readAll(vectorsDir() + "/kat.txt");
        QVERIFY(kat.size() > 1000);
        QVERIFY2(readAll(qEnvironmentVariable("VARDELIN_FORMAT_DOC")).contains(kat),
                 "docs/FORMAT.md must quote tests/vectors/kat.txt unchanged");
        const QByteArray katV2 = readAll(vectorsDir() + "/kat-v2.txt");
        QVERIFY(katV2.size() > 500);
        QVERIFY2(readAll(qEnvironmentVariable("VARDELIN_FORMAT_DOC")).contains(katV2),
                 "docs/FORMAT.md must quote tests/vectors/kat-v2.txt unchanged");
    }

    void everyVectorGetsItsVerdict_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<QByteArray>("sha256");
        int vectors = 0;
        for (const QList<QByteArray> &f : tableRows("MANIFEST")) {
            QCOMPARE(f.size(), 4);
            QTest::newRow(f[0].constData()) << QString::fromUtf8(f[0]) << passwordOf(f[1]) << QString::fromUtf8(f[2])
                                            << f[3];
            ++vectors;
        }
        QVERIFY(vectors > 50);
    }

    void everyVectorGetsItsVerdict()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, password);
        QFETCH(QString, verdict);
        QFETCH(QByteArray, sha256);
        const QString path = vectorsDir() + '/' + file;
        QVERIFY(QFile::exists(path));
        if (skipExpensive() && isExpensive(readAll(path)))
            QSKIP("its key derivation takes 1 GiB");

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString out = dir.filePath("out");
        QString message;
        const int status = decryptWithCli(path, password, out, &message);
        QVERIFY(status >= 0);
        static const QHash<int, QString> verdicts = {
            {0, "ok"}, {21, "not-encrypted"}, {22, "wrong-password"}, {23, "damaged"}};
        const QString got = verdicts.value(status, QStringLiteral("exit %1").arg(status));
        QVERIFY2(got == verdict, qPrintable(QStringLiteral("%1: expected %2, vardelin-cli says %3: %4")
                                               .arg(file, verdict, got, message)));
        if (verdict == u"ok")
            QCOMPARE(QCryptographicHash::hash(readAll(out), QCryptographicHash::Sha256).toHex(), sha256);
        else
            QVERIFY(!QFile::exists(out));
    }

    // The password table: an accepted password decrypts its file; a refused one
    // stops with status 3 before the file (not an encrypted file) is looked at.
    void everyPasswordIsAcceptedOrRefused_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("file");
        int rows = 0;
        for (const QList<QByteArray> &f : tableRows("PASSWORDS")) {
            QCOMPARE(f.size(), 3);
            QVERIFY(f[1] == "accepted" || f[1] == "refused");
            QTest::addRow("%d: %s, %s", rows + 1, f[0].left(24).constData(), f[1].constData()) << passwordOf(f[0]) << (f[1] == "accepted") << QString::fromUtf8(f[2]);
            ++rows;
        }
        QVERIFY(rows > 20);
    }

    void everyPasswordIsAcceptedOrRefused()
    {
        QFETCH(QByteArray, password);
        QFETCH(bool, accepted);
        QFETCH(QString, file);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QString message;
        const int status = decryptWithCli(vectorsDir() + '/' + file, password, dir.filePath("out"), &message);
        QVERIFY2(status == (accepted ? 0 : 3), qPrintable(QStringLiteral("vardelin-cli says %1: %2").arg(status).arg(message)));
        QCOMPARE(QFile::exists(dir.filePath("out")), accepted);
    }
};

QTEST_GUILESS_MAIN(VectorsTest)
#include "vectors_test.moc"
