/*
 * Finds the home whose client settings matter, and writes or checks the settings file. applyConfig
 * calls writeConfig for each target, which builds the text with configContent and replaces the
 * file under that target's identity. configCurrent reads the file under an identity and passes its
 * text to configHolds. No state is kept between calls: applyConfig does not check the files itself
 * but relies on the caller's flag.
 */
#include "userconfig.h"

#include "platform/account.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/path.h"

// toml++ 3.4 renamed its headers from .h to .hpp.
#if __has_include(<toml++/toml.hpp>)
#include <toml++/toml.hpp>
#else
#include <toml++/toml.h>
#endif

namespace ostrelo {

InvokingUser invokingUser() {
    const std::string name = envText("SUDO_USER");
    if (name.empty()) {
        return {envText("HOME"), std::nullopt};
    }
    const std::optional<Account> account = lookupAccount(name);
    if (!account) {
        return {joinPath({"/home", name}), std::nullopt};
    }
    InvokingUser user{account->home, std::nullopt};
    // An identity needs both ids; if either is missing, the account's home is still returned,
    // without an identity.
    if (account->uid && account->gid) {
        user.identity =
            Identity{*account->uid, *account->gid, supplementaryGroups(name, *account->gid)};
    }
    return user;
}

std::string realUserHome() {
    return invokingUser().home;
}

std::string configContent(std::string_view host, std::string_view key) {
    // The values go into TOML literal strings, which know no escapes, so host and key must not
    // contain a single quote or a line break.
    std::string content;
    content.append("rendezvous_server = '").append(host).append("'\n");
    content.append("nat_type = 1\n");
    content.append("serial = 0\n");
    content.append("\n");
    content.append("[options]\n");
    content.append("custom-rendezvous-server = '").append(host).append("'\n");
    content.append("relay-server = '").append(host).append("'\n");
    content.append("key = '").append(key).append("'\n");
    return content;
}

Error writeConfig(const std::string& configDir, const std::optional<Identity>& identity,
                  const Server& server) {
    const std::string file = joinPath({configDir, kConfigFileName});
    const std::string content = configContent(server.host, server.key);
    // Directories and file are both made under the identity, so they belong to that user and a
    // link in the home leads only where that user may write.
    return withIdentity(identity, [&]() -> Error {
        if (Error err = makeDirs(configDir)) {
            return errorOf(
                formatText("Erro ao criar diretório de config: %s", err.message().c_str()));
        }
        if (Error err = replaceFile(file, content)) {
            return errorOf(
                formatText("Erro ao gravar %s: %s", file.c_str(), err.message().c_str()));
        }
        return noError();
    });
}

bool configHolds(std::string_view text, const Server& server) {
    const toml::parse_result parsed = toml::parse(text);
    if (!parsed) {
        return false;
    }
    const toml::table* options = parsed.table()["options"].as_table();
    if (options == nullptr) {
        return false;
    }
    const auto equals = [&](std::string_view key, std::string_view expected) {
        // A missing key or a value that is not a string gives no value, so key = 1 compares as
        // unequal.
        const std::optional<std::string_view> value = (*options)[key].value<std::string_view>();
        return value && *value == expected;
    };
    return equals("custom-rendezvous-server", server.host) &&
           equals("relay-server", server.host) && equals("key", server.key);
}

bool configCurrent(const std::string& configDir, const std::optional<Identity>& identity,
                   const Server& server) {
    const std::string file = joinPath({configDir, kConfigFileName});
    std::optional<std::string> text;
    // The lambda reports no error of its own: an unread file shows as an empty optional, and err
    // can only come from withIdentity.
    const Error err = withIdentity(identity, [&]() -> Error {
        text = readSmallFile(file, kConfigReadLimit);
        return noError();
    });
    return !err && text && configHolds(*text, server);
}

Error applyConfig(const std::vector<ConfigTarget>& targets, const Server& server,
                  bool current) {
    printOut("[3/3] Aplicando configuração do servidor...\n");
    if (!current) {
        for (const ConfigTarget& target : targets) {
            if (Error err = writeConfig(target.dir, target.identity, server)) {
                return err;
            }
        }
    }
    // front() needs an element; without targets only the step header is printed.
    if (!targets.empty()) {
        const std::string file = joinPath({targets.front().dir, kConfigFileName});
        printOut("\nConfiguração aplicada com sucesso!\n");
        // A string_view need not end in a null character, so its length is passed as the
        // precision, which printf takes as an int.
        printOut("  Servidor : %.*s\n", static_cast<int>(server.host.size()),
                 server.host.data());
        printOut("  Arquivo  : %s\n\n", file.c_str());
    }
    return noError();
}

}  // namespace ostrelo
