// Shared shape of every record decoder: validate, split, read fields in ascending tag order.
#pragma once

#include "lorvane/protocol/field.hpp"

// Evaluates a getter; returns its error from the enclosing decoder, else binds the value.
#define LORVANE_READ(var, expr)                                     \
    auto var##_result = (expr);                                     \
    if (!var##_result) return err(std::move(var##_result.error())); \
    auto& var = *var##_result

#define LORVANE_VALIDATE(bytes)                                           \
    do {                                                                  \
        auto lorvane_valid = validate_fields(bytes);                      \
        if (!lorvane_valid) return err(std::move(lorvane_valid.error())); \
    } while (0)
