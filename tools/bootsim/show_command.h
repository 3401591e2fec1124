// `bootsim show`: decodes variable files the way the firmware reads them.
#pragma once
#include <CLI/CLI.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace bootsim {

void AddShowCommand(CLI::App &app, int &exitCode);

// The decoders, exposed for the tests: each returns a JSON description of the data; malformed
// data gives an "error" member with what is wrong and its "offset".
nlohmann::ordered_json DecodeLoadOption(const std::vector<uint8_t> &data);
nlohmann::ordered_json DecodeOrder(const std::vector<uint8_t> &data);
nlohmann::ordered_json DecodeLegacyDevOrder(const std::vector<uint8_t> &data);
nlohmann::ordered_json DecodeNewOptionPolicy(const std::vector<uint8_t> &data);
nlohmann::ordered_json DecodeSignatureDatabase(const std::vector<uint8_t> &data);
// Chooses the decoder by variable name.
nlohmann::ordered_json DecodeVariable(const std::string &name, const std::vector<uint8_t> &data);

}  // namespace bootsim
