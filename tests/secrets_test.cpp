// SPDX-License-Identifier: MIT
// Secrets: the password and the key are released (and so wiped) on every
// path, and the password never reaches the output, the logs or the file.
#include "encfile/decrypt_command.h"
#include "encfile/digest.h"
#include "encfile/encrypt_command.h"
#include "stream/secret_bytes.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace vardelin;
using encfile::CommandStatus;

namespace {
// The password has non-ASCII characters, so the UTF-8 bytes searched for below are specific and
// not likely to appear by chance.
const QString kPassword = QStringLiteral("Unique-秘密-7391");
}

class SecretsTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    // A path inside dir_, which lives as long as the test object, so files made in initTestCase
    // stay there for every test.
    QString p(const QString &name) const { return dir_.filePath(name); }

private slots:
    void initTestCase()
    {
        // One 3 MiB plaintext and a password file ending in a newline, shared by all tests.
        QVERIFY(test::writeFile(p("plain"), test::randomBytes(3 << 20)));
        QVERIFY(test::writeFile(p("pw"), kPassword.toUtf8() + '\n'));
    }

    void everyPathReleasesItsSecrets_data()
    {
        QTest::addColumn<QString>("scenario");
        for (const char *s : {"encrypt", "decrypt", "wrong password", "tampered", "not encrypted", "missing",
                              "dialog cancelled", "cancel during key derivation", "cancel midway",
                              "destination unwritable"})
            QTest::newRow(s) << QString(s);
    }
    void everyPathReleasesItsSecrets()
    {
        QFETCH(QString, scenario);
        // enc is removed so each row starts from a freshly encrypted file; maker must leave no
        // SecretBytes alive.
        QFile::remove(p("enc"));
        test::FakeHost maker;
        maker.fileName = p("plain");
        maker.passwordText = kPassword;
        maker.saveAnswer = p("enc");
        QCOMPARE(encfile::runEncrypt(maker, test::kCheap), CommandStatus::Succeeded);
        QCOMPARE(stream::SecretBytes::liveCount(), 0);

        test::FakeHost host;
        host.fileName = p("enc");
        host.passwordText = kPassword;
        host.saveAnswer = p("out");
        // In the derivation scenario, a progress call with total == -1 triggers the cancel. In
        // "cancel midway", any call with done > 0 does.
        host.cancelWhen = [&](qint64 done, qint64 total) {
            if (scenario == "cancel during key derivation")
                return total == -1;
            return scenario == "cancel midway" && done > 0;
        };
        // Chooses which command runs. Only "encrypt", and "cancel during key derivation" below,
        // encrypt; every other row decrypts.
        bool encrypting = scenario == "encrypt";
        if (scenario == "encrypt" || scenario == "missing")
            host.fileName = scenario == "missing" ? p("none") : p("plain");
        if (scenario == "wrong password")
            host.passwordText = "other";
        if (scenario == "tampered") {
            QByteArray bytes = test::readFile(p("enc"));
            // One bit in the middle of the encrypted file is flipped, so that row decrypts a
            // damaged file.
            bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 1);
            test::writeFile(p("enc"), bytes);
        }
        if (scenario == "not encrypted")
            host.fileName = p("plain");
        if (scenario == "dialog cancelled")
            host.saveAnswer.reset();
        if (scenario == "destination unwritable")
            host.saveAnswer = p("no-folder/out");
        if (scenario.startsWith("cancel"))
            encrypting = scenario.endsWith("derivation");

        QFile::remove(p("out"));
        // The command's status is ignored; the row only checks that every secret was released.
        encrypting ? encfile::runEncrypt(host, test::kCheap) : encfile::runDecrypt(host);
        QCOMPARE(stream::SecretBytes::liveCount(), 0);
    }

    void secretsAreHeldInGuardedMemoryDuringWork()
    {
        test::FakeHost host;
        host.fileName = p("plain");
        host.passwordText = kPassword;
        host.saveAnswer = p("enc3");
        int held = 0;
        // The cancel hook is used only to sample how many secrets are alive during the work; it
        // never cancels.
        host.cancelWhen = [&](qint64, qint64) {
            held = std::max(held, stream::SecretBytes::liveCount());
            return false;
        };
        QCOMPARE(encfile::runEncrypt(host, test::kCheap), CommandStatus::Succeeded);
        QVERIFY(held >= 3); // the password and the two derived keys
        QCOMPARE(stream::SecretBytes::liveCount(), 0);
    }

    void passwordNeverLeavesThroughOutputLogsOrTheFile()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_LOGGING_RULES", "*.debug=true"); // every category Qt would log
        const QList<QStringList> runs{
            {"encrypt", "--password-file", p("pw"), "--strength", "interactive", "--force", p("plain"), p("cli.enc")},
            {"decrypt", "--password-file", p("pw"), "--force", p("cli.enc"), p("cli.out")},
            {"decrypt", "--password-file", p("pw"), "--force", p("plain"), p("cli.out2")},
            {"decrypt", "--password-file", p("pw"), "--force", p("none"), p("cli.out3")},
        };
        for (const QStringList &args : runs) {
            QProcess process;
            process.setProcessEnvironment(env);
            // Standard input is the null device, so the CLI cannot wait on a prompt.
            process.setStandardInputFile(QProcess::nullDevice());
            process.start(qEnvironmentVariable("VARDELIN_CLI"), args);
            QVERIFY(process.waitForFinished(60000));
            const QByteArray output = process.readAllStandardOutput() + process.readAllStandardError();
            QVERIFY2(!output.contains(kPassword.toUtf8()), output.constData());
            // Neither the password nor its hex digest may appear in the output, including the
            // debug output switched on above.
            QVERIFY(!output.contains(encfile::md5Text(kPassword.toUtf8())));
        }
        // The file holds the password digest only inside the encrypted stream.
        const QByteArray file = test::readFile(p("cli.enc"));
        // Larger than the 3 MiB plaintext, so the whole payload was written.
        QVERIFY(file.size() > (3 << 20));
        const QByteArray passwordBytes = kPassword.toUtf8();
        // The raw password, its hex digest text and its binary MD5 are each searched for in the
        // file.
        for (const QByteArray &leak : {passwordBytes, encfile::md5Text(passwordBytes),
                                       QCryptographicHash::hash(passwordBytes, QCryptographicHash::Md5)})
            QVERIFY(!file.contains(leak));
    }
};

QTEST_GUILESS_MAIN(SecretsTest)
#include "secrets_test.moc"
