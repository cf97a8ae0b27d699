// SPDX-License-Identifier: Zlib
// The names of parameterised cases made from the labels of table rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>

// A row's label, or the labels of two rows combined, joined by "_".
template <typename Row> std::string label_of(const Row &row)
{
    return row.label;
}

template <typename First, typename Second>
std::string label_of(const std::tuple<First, Second> &rows)
{
    return label_of(std::get<0>(rows)) + "_" + label_of(std::get<1>(rows));
}

// The last argument of INSTANTIATE_TEST_SUITE_P: case_name<Suite::ParamType>.
template <typename Param> std::string case_name(const testing::TestParamInfo<Param> &info)
{
    return label_of(info.param);
}
