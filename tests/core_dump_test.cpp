// SPDX-License-Identifier: MIT
// The password must not be readable in a core of vardelin-cli, taken while
// it works and as it exits: not as UTF-8, not as UTF-16, not as its MD5 (hex
// text or raw). Guarded memory is marked MADV_DONTDUMP, which gdb honours,
// so anything found was left in ordinary memory. After a run of several
// files, neither the run's master nor any file's keys are there either.
#include "stream/stream_header.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <elf.h>
#include <sodium.h>

using namespace vardelin;

namespace {

// Distinctive, and not ASCII, so that its UTF-16 form differs from its bytes.
const QString kPassword = QStringLiteral("Core-dump canary 秘密 7Qx2-vardelin");

struct Mapping {
    quint64 start = 0;
    quint64 end = 0;
    QString name; // the file, [heap], [stack], or empty for anonymous memory
};

struct Core {
    QString moment;
    QString path;
    QList<Mapping> mappings;
};

// gdb's "info proc mappings", after a line naming the moment.
QList<Mapping> mappingsAfter(const QString &gdbOutput, const QString &marker)
{
    QList<Mapping> mappings;
    const QStringList lines = gdbOutput.section(marker, 1, 1).split('\n');
    for (const QString &line : lines) {
        const QStringList fields = line.simplified().split(' ');
        if (line.startsWith(QStringLiteral("==")))
            break;
        if (fields.size() < 4 || !fields[0].startsWith(QStringLiteral("0x")))
            continue;
        Mapping mapping;
        mapping.start = fields[0].toULongLong(nullptr, 16);
        mapping.end = fields[1].toULongLong(nullptr, 16);
        // Start, end, size, offset, then perms (gdb 12 and later) and the file.
        const int nameAt = fields.size() >= 5 && fields[4].size() == 4 && !fields[4].startsWith('/') ? 5 : 4;
        mapping.name = fields.mid(nameAt).join(' ');
        mappings << mapping;
    }
    return mappings;
}

// The address in the process of a byte of the core, from its program headers.
quint64 addressOf(const QByteArray &core, qint64 offset)
{
    if (core.size() < qsizetype(sizeof(Elf64_Ehdr)))
        return 0;
    Elf64_Ehdr header;
    std::memcpy(&header, core.constData(), sizeof(header));
    for (int i = 0; i < header.e_phnum; ++i) {
        const qint64 at = qint64(header.e_phoff) + qint64(i) * header.e_phentsize;
        if (at + qint64(sizeof(Elf64_Phdr)) > core.size())
            break;
        Elf64_Phdr program;
        std::memcpy(&program, core.constData() + at, sizeof(program));
        if (program.p_type == PT_LOAD && quint64(offset) >= program.p_offset
            && quint64(offset) < program.p_offset + program.p_filesz)
            return program.p_vaddr + (quint64(offset) - program.p_offset);
    }
    return 0;
}

QString describe(const Core &core, const QByteArray &bytes, qint64 offset)
{
    const quint64 address = addressOf(bytes, offset);
    QString where = QStringLiteral("anonymous memory");
    for (const Mapping &mapping : core.mappings)
        if (address >= mapping.start && address < mapping.end) {
            if (!mapping.name.isEmpty())
                where = mapping.name;
            where += QStringLiteral(" mapped at 0x%1").arg(mapping.start, 0, 16);
        }
    return QStringLiteral("offset %1, address 0x%2 (%3)").arg(offset).arg(address, 0, 16).arg(where);
}

} // namespace

class CoreDumpTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QString gdb_;
    QString p(const QString &name) const { return dir_.filePath(name); }

private slots:
    void initTestCase()
    {
#ifdef VARDELIN_SANITIZED
        QSKIP("a core of the sanitizer build maps terabytes of shadow memory");
#endif
        gdb_ = QStandardPaths::findExecutable(QStringLiteral("gdb"));
        if (gdb_.isEmpty())
            QSKIP("gdb is not installed");
        QVERIFY(dir_.isValid());
        // 64 blocks: the work is well under way when the core is taken.
        QVERIFY(test::writeFile(p("plain"), test::randomBytes(4 << 20, 11)));
        QVERIFY(test::writeFile(p("pw"), kPassword.toUtf8() + "\n"));
        QProcess encrypt;
        encrypt.setStandardInputFile(QProcess::nullDevice());
        encrypt.start(qEnvironmentVariable("VARDELIN_CLI"),
                      {"encrypt", "--password-file", p("pw"), "--strength", "interactive", p("plain"), p("enc")});
        QVERIFY(encrypt.waitForFinished(120000));
        QCOMPARE(encrypt.exitCode(), 0);
        // A run of two files: version 2, one master.
        QVERIFY(test::writeFile(p("plain2"), test::randomBytes(4 << 20, 12)));
        QVERIFY(QDir().mkpath(p("run")));
        encrypt.start(qEnvironmentVariable("VARDELIN_CLI"), {"encrypt", "--password-file", p("pw"), "--strength",
                                                             "interactive", p("plain"), p("plain2"), p("run")});
        QVERIFY(encrypt.waitForFinished(120000));
        QCOMPARE(encrypt.exitCode(), 0);
    }

    // The master of these files' run and each one's file key and subkeys.
    QList<QPair<QString, QByteArray>> keysOf(const QStringList &files)
    {
        QList<QPair<QString, QByteArray>> keys;
        for (const QString &path : files) {
            stream::ParsedHeader header;
            if (stream::parseHeader(test::readFile(path), header) != stream::StreamError::None)
                continue;
            stream::MasterKey master;
            stream::StreamKeys fileKeys;
            if (stream::deriveMasterKey(kPassword.toUtf8(), header.salt, header.cost, master) != stream::KeyDerivationResult::Ok
                || !stream::streamKeysFromMaster(master, header.version, header.fileNonce, fileKeys))
                continue;
            const QString name = QFileInfo(path).fileName();
            keys << qMakePair("the run's master (" + name + ")", master.key.view().toByteArray());
            // The file key itself: BLAKE2b-256 of the nonce under the master, personalization VRDLNFK2.
            QByteArray fileKey(32, '\0');
            const unsigned char personal[16] = {'V', 'R', 'D', 'L', 'N', 'F', 'K', '2'};
            crypto_generichash_blake2b_salt_personal(reinterpret_cast<unsigned char *>(fileKey.data()), 32,
                                                     header.fileNonce.data(), header.fileNonce.size(),
                                                     master.key.data(), 32, nullptr, personal);
            keys << qMakePair("the file key of " + name, fileKey);
            keys << qMakePair("the header key of " + name, fileKeys.headerKey.view().toByteArray());
            keys << qMakePair("the payload key of " + name, fileKeys.payloadKey.view().toByteArray());
        }
        return keys;
    }

    void noPasswordInACore_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("perBlock"); // a function that runs once per block
        QTest::addColumn<int>("skipBlocks");   // before the core taken while working
        QTest::addColumn<QString>("sealed");   // the encrypted file worked on then
        QTest::addColumn<QStringList>("keyed"); // files whose keys must not be in the core
        QTest::newRow("encrypt") << QStringList{"encrypt", "--password-file", p("pw"), "--strength", "interactive", p("plain"), p("enc2")}
                                 << "vardelin::stream::sealChunk" << 20 << p("enc2") << QStringList{p("enc2")};
        QTest::newRow("decrypt") << QStringList{"decrypt", "--password-file", p("pw"), p("enc"), p("dec")}
                                 << "vardelin::stream::openChunk" << 20 << p("enc") << QStringList{p("enc")};
        QTest::newRow("verify") << QStringList{"verify", "--password-file", p("pw"), p("enc")}
                                << "vardelin::stream::openChunk" << 20 << p("enc") << QStringList{p("enc")};
        // In the second file of two: the master is still held for it, the first file's keys are gone.
        QTest::newRow("encrypt several")
            << QStringList{"encrypt", "--password-file", p("pw"), "--strength", "interactive", p("plain"), p("plain2"), p("run2")}
            << "vardelin::stream::sealChunk" << 90 << p("run2/plain2.vdl")
            << QStringList{p("run2/plain.vdl"), p("run2/plain2.vdl")};
        QTest::newRow("decrypt several")
            << QStringList{"decrypt", "--password-file", p("pw"), p("run/plain.vdl"), p("run/plain2.vdl"), p("back")}
            << "vardelin::stream::openChunk" << 90 << p("run/plain2.vdl")
            << QStringList{p("run/plain.vdl"), p("run/plain2.vdl")};
    }
    void noPasswordInACore()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, perBlock);
        QFETCH(int, skipBlocks);
        QFETCH(QString, sealed);
        QFETCH(QStringList, keyed);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        QFile::remove(p("enc2"));
        QFile::remove(p("dec"));
        for (const char *folder : {"run2", "back"}) {
            QDir(p(folder)).removeRecursively();
            QVERIFY(QDir().mkpath(p(folder)));
        }

        const QList<Core> plan{{"while working", p(tag + ".work.core"), {}},
                               {"at exit()", p(tag + ".exit.core"), {}},
                               {"at _exit()", p(tag + "._exit.core"), {}}};
        // The same steps for each moment: list the mappings, then dump.
        const auto dump = [](const Core &core) {
            return QStringLiteral("echo ==%1==\\n\ninfo proc mappings\necho ==end==\\n\ngcore %2\n").arg(core.moment, core.path);
        };
        const QString script = QStringLiteral("set pagination off\nset confirm off\nset breakpoint pending on\n"
                                              "handle SIGPIPE nostop noprint pass\n")
            + "break " + perBlock + QStringLiteral("\nignore 1 %1\nrun\n").arg(skipBlocks) + dump(plan[0])
            + "delete\nbreak exit\ncontinue\n" + dump(plan[1])
            + "delete\nbreak _exit\ncontinue\n" + dump(plan[2]) + "kill\nquit\n";
        QVERIFY(test::writeFile(p("gdb-script"), script.toUtf8()));

        QProcess gdb;
        gdb.setStandardInputFile(QProcess::nullDevice()); // no terminal: the password comes from its file
        gdb.setProcessChannelMode(QProcess::MergedChannels);
        gdb.start(gdb_, QStringList{"-batch", "-nx", "-x", p("gdb-script"), "--args", qEnvironmentVariable("VARDELIN_CLI")} + args);
        QVERIFY(gdb.waitForFinished(300000));
        const QString output = QString::fromUtf8(gdb.readAll());
        if (output.contains("ptrace: Operation not permitted") || output.contains("Could not trace the inferior"))
            QSKIP("ptrace is not permitted here");
        QVERIFY2(output.contains("Breakpoint 1,"), qPrintable(perBlock + " never ran:\n" + output));

        const QByteArray utf8 = kPassword.toUtf8();
        QList<QPair<QString, QByteArray>> needles{
            {"the password (UTF-8)", utf8},
            {"the password (UTF-16)", QByteArray(reinterpret_cast<const char *>(kPassword.utf16()), kPassword.size() * 2)},
            {"its MD5 as hex text", QCryptographicHash::hash(utf8, QCryptographicHash::Md5).toHex()},
            {"its MD5", QCryptographicHash::hash(utf8, QCryptographicHash::Md5)},
        };
        needles += keysOf(keyed); // the files exist now: the run has ended
        QVERIFY(needles.size() >= 4 + 3);
        QStringList findings;
        for (Core core : plan) {
            QFile file(core.path);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable("no core " + core.moment + ":\n" + output));
            const QByteArray bytes = file.readAll();
            file.close();
            QFile::remove(core.path); // large; nothing to keep once searched
            core.mappings = mappingsAfter(output, "==" + core.moment + "==");
            if (core.moment == plan[0].moment) {
                // The core holds the work's ordinary buffers (the encrypted
                // side; the plain side may be guarded), or the search proves nothing.
                const QByteArray encrypted = test::readFile(sealed);
                bool holdsTheFile = false;
                for (qsizetype at = 4096; at + 48 < encrypted.size() && !holdsTheFile; at += 4096)
                    holdsTheFile = bytes.contains(QByteArrayView(encrypted).sliced(at, 48));
                QVERIFY2(holdsTheFile, "none of the encrypted file is in the core taken while working");
            }
            for (const auto &[what, needle] : needles)
                for (qsizetype at = bytes.indexOf(needle); at >= 0; at = bytes.indexOf(needle, at + 1))
                    findings << QStringLiteral("%1 %2: %3").arg(what, core.moment, describe(core, bytes, at));
        }
        QVERIFY2(findings.isEmpty(), qPrintable("found in the core:\n" + findings.join('\n')));
    }
};

QTEST_GUILESS_MAIN(CoreDumpTest)
#include "core_dump_test.moc"
