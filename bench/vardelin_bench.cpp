// Throughput of the encrypt and decrypt commands on one file, beside MD5
// alone (md5sum) and, where installed, age, gpg and openssl over the same
// file. Usage: vardelin-bench [MiB] [folder]
#include "encfile/decrypt_command.h"
#include "encfile/encrypt_command.h"
#include "stream/key_derivation.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

namespace {

const QString kPassword = QStringLiteral("benchmark password");

class BenchHost : public vardelin::encfile::CommandHost {
public:
    QString file, save;
    QString fileNameText() override { return file; }
    vardelin::stream::SecretBytes password() override { return vardelin::stream::SecretBytes::fromUtf8(kPassword); }
    std::optional<QString> askSaveFileName() override { return save; }
    void showMessage(const QString &, vardelin::encfile::MessageIcon, const QString &) override {}
};

struct Measure {
    double seconds = -1;
    double peakMiB = -1;
    bool ok = false;
};

// Peak resident memory of this process since the last reset, in MiB (Linux).
double peakRssMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

void resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

template <typename Command>
Measure inProcess(Command command)
{
    resetPeakRss();
    QElapsedTimer t;
    t.start();
    Measure m;
    m.ok = command() == vardelin::encfile::CommandStatus::Succeeded;
    m.seconds = double(t.nsecsElapsed()) / 1e9;
    m.peakMiB = peakRssMiB();
    return m;
}

// Runs a program; peak memory through /usr/bin/time where installed.
Measure external(const QString &program, const QStringList &args, const QString &scratch)
{
    const QString time = QStringLiteral("/usr/bin/time");
    const QString timeOut = scratch + QStringLiteral("/time.out");
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    if (QFile::exists(time))
        p.start(time, QStringList{"-f", "%M", "-o", timeOut, program} + args);
    else
        p.start(program, args);
    p.waitForFinished(-1);
    Measure m;
    m.seconds = double(t.nsecsElapsed()) / 1e9;
    m.ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    QFile f(timeOut);
    if (f.open(QIODevice::ReadOnly))
        m.peakMiB = f.readAll().trimmed().split('\n').last().toDouble() / 1024.0;
    return m;
}

void writeRandomFile(const QString &path, qint64 bytes)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 left = bytes; left > 0; left -= block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        f.write(block.constData(), std::min<qint64>(left, block.size()));
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 mib = args.size() > 1 ? args[1].toLongLong() : 1024;
    QTemporaryDir dir(args.size() > 2 ? args[2] + QStringLiteral("/vardelin-bench-XXXXXX")
                                      : QStringLiteral("vardelin-bench-XXXXXX"));
    QTextStream out(stdout);
    if (mib <= 0 || !dir.isValid()) {
        out << "usage: vardelin-bench [MiB] [folder]\n";
        return 1;
    }
    const auto path = [&dir](const char *name) { return dir.filePath(QString::fromLatin1(name)); };
    writeRandomFile(path("small"), 1024);
    QFile pw(path("pw"));
    pw.open(QIODevice::WriteOnly);
    pw.write(kPassword.toUtf8() + '\n');
    pw.close();
    const double mb = double(mib << 20) / 1e6;

    const auto cost = vardelin::stream::KdfCost::moderate();
    QElapsedTimer t;
    t.start();
    vardelin::stream::StreamKeys keys;
    vardelin::stream::deriveStreamKeys(kPassword.toUtf8(), vardelin::stream::randomSalt(), cost, keys);
    const double kdf = double(t.nsecsElapsed()) / 1e9;

    BenchHost host;
    const auto encrypt = [&](const QString &in, const QString &to) {
        host.file = in;
        host.save = to;
        return inProcess([&] { return vardelin::encfile::runEncrypt(host, cost); });
    };
    const auto decrypt = [&](const QString &in, const QString &to) {
        host.file = in;
        host.save = to;
        return inProcess([&] { return vardelin::encfile::runDecrypt(host); });
    };
    // The small file first, before the large one fills the disk's write cache.
    const Measure smallEnc = encrypt(path("small"), path("s.enc"));
    const Measure smallDec = decrypt(path("s.enc"), path("s.dec"));
    writeRandomFile(path("plain"), mib << 20);

    const Measure md5 = external(QStringLiteral("md5sum"), {path("plain")}, dir.path());
    const auto printRow = [&](const QString &tool, const char *step, const Measure &m, double kdfSeconds) {
        const double net = m.seconds - kdfSeconds;
        out << QString::asprintf("%-9s %-8s %8.2f %8.0f %11.0f %9.0f %8.2f%s\n", qPrintable(tool), step, m.seconds,
                                 mb / m.seconds, mb / net, m.peakMiB, md5.seconds / net, m.ok ? "" : "  FAILED");
    };
    out << QString::asprintf("file: %lld MiB in %s; Argon2id key derivation (ops %u, %u MiB) alone: %.2f s\n",
                             mib, qPrintable(dir.path()), cost.opsLimit, cost.memLimitKiB / 1024, kdf);
    out << QString::asprintf("%-9s %-8s %8s %8s %11s %9s %8s\n", "tool", "step", "wall s", "MB/s", "MB/s -KDF",
                             "peak MiB", "x md5sum");
    out << QString::asprintf("%-9s %-8s %8.2f %8.0f %11s %9.0f %8s\n", "md5sum", "digest", md5.seconds,
                             mb / md5.seconds, "", md5.peakMiB, "1.00");

    printRow("vardelin", "encrypt", encrypt(path("plain"), path("v.enc")), kdf);
    printRow("vardelin", "decrypt", decrypt(path("v.enc"), path("v.dec")), kdf);
    QFile::remove(path("v.enc"));
    QFile::remove(path("v.dec"));

    if (!QStandardPaths::findExecutable("age").isEmpty()) {
        external("age-keygen", {"-o", path("age.key")}, dir.path());
        QProcess p;
        p.start("age-keygen", {"-y", path("age.key")});
        p.waitForFinished();
        const QString recipient = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        printRow("age", "encrypt", external("age", {"-e", "-r", recipient, "-o", path("a.enc"), path("plain")}, dir.path()), 0);
        printRow("age", "decrypt", external("age", {"-d", "-i", path("age.key"), "-o", path("a.dec"), path("a.enc")}, dir.path()), 0);
        QFile::remove(path("a.enc"));
        QFile::remove(path("a.dec"));
    }
    if (!QStandardPaths::findExecutable("gpg").isEmpty()) {
        const QStringList common{"--homedir", dir.path(), "--batch", "--yes", "--pinentry-mode", "loopback",
                                 "--passphrase-file", path("pw")};
        printRow("gpg", "encrypt", external("gpg", common + QStringList{"-z", "0", "--symmetric", "-o", path("g.enc"), path("plain")}, dir.path()), 0);
        printRow("gpg", "decrypt", external("gpg", common + QStringList{"-o", path("g.dec"), "-d", path("g.enc")}, dir.path()), 0);
        QFile::remove(path("g.enc"));
        QFile::remove(path("g.dec"));
    }
    if (!QStandardPaths::findExecutable("openssl").isEmpty()) {
        const QStringList common{"enc", "-aes-256-ctr", "-pbkdf2", "-pass", "file:" + path("pw")};
        printRow("openssl", "encrypt", external("openssl", common + QStringList{"-in", path("plain"), "-out", path("o.enc")}, dir.path()), 0);
        printRow("openssl", "decrypt", external("openssl", common + QStringList{"-d", "-in", path("o.enc"), "-out", path("o.dec")}, dir.path()), 0);
    }
    // gpg leaves its agent running and read-only files behind.
    QProcess::execute("gpgconf", {"--homedir", dir.path(), "--kill", "gpg-agent"});
    QProcess::execute("chmod", {"-R", "u+w", dir.path()});

    out << QString::asprintf("1 KiB file: encrypt %.3f s, decrypt %.3f s; beyond key derivation: %+.3f s and %+.3f s\n",
                             smallEnc.seconds, smallDec.seconds, smallEnc.seconds - kdf, smallDec.seconds - kdf);
    return 0;
}
