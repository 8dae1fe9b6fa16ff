// SPDX-License-Identifier: MIT
// The committed test vectors of docs/FORMAT.md (tests/vectors): the generator
// still makes them byte for byte, FORMAT.md quotes the known answers it makes,
// and vardelin-cli gives every vector the verdict its MANIFEST line names.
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
    }

    void everyVectorGetsItsVerdict_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<QByteArray>("sha256");
        const QList<QByteArray> lines = readAll(vectorsDir() + "/MANIFEST").split('\n');
        int vectors = 0;
        for (const QByteArray &line : lines) {
            if (line.isEmpty() || line.startsWith('#'))
                continue;
            const QList<QByteArray> f = line.split('\t');
            QCOMPARE(f.size(), 4);
            QTest::newRow(f[0].constData()) << QString::fromUtf8(f[0]) << QByteArray::fromHex(f[1])
                                            << QString::fromUtf8(f[2]) << f[3];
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
        QFile pw(dir.filePath("password"));
        QVERIFY(pw.open(QIODevice::WriteOnly) && pw.write(password + '\n') == password.size() + 1);
        pw.close();
        const QString out = dir.filePath("out");

        QProcess cli;
        cli.setStandardInputFile(QProcess::nullDevice());
        cli.start(qEnvironmentVariable("VARDELIN_CLI"), {"decrypt", "--password-file", pw.fileName(), path, out});
        QVERIFY(cli.waitForFinished(300000));
        QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
        static const QHash<int, QString> verdicts = {
            {0, "ok"}, {21, "not-encrypted"}, {22, "wrong-password"}, {23, "damaged"}};
        const QString got = verdicts.value(cli.exitCode(), QStringLiteral("exit %1").arg(cli.exitCode()));
        QVERIFY2(got == verdict, qPrintable(QStringLiteral("%1: expected %2, vardelin-cli says %3: %4")
                                               .arg(file, verdict, got, QString::fromUtf8(cli.readAllStandardError()).trimmed())));
        if (verdict == u"ok")
            QCOMPARE(QCryptographicHash::hash(readAll(out), QCryptographicHash::Sha256).toHex(), sha256);
        else
            QVERIFY(!QFile::exists(out));
    }
};

QTEST_GUILESS_MAIN(VectorsTest)
#include "vectors_test.moc"
