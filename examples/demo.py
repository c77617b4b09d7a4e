"""A short tour of what tarvik does so far."""

import datetime as dt

import tarvik
from tarvik import DataFrame, Series, col, lit, when

print("tarvik loaded from", tarvik._tarvik.__file__)
print("public names:", ", ".join(tarvik.__all__) or "(none yet)")

# Series: Python lists become typed columns (None is a null) and come back as lists.
prices = Series.float("price", [9.5, None, 12.25, float("nan")])
print(prices, "->", prices.to_list())
names = Series.string("name", ["apple", None, "pear", "日本"])
print(names, "->", names.to_list())
days = Series.date("day", [dt.date(1970, 1, 2), dt.date(2024, 2, 29), None])
print(days, "-> days since 1970-01-01:", days.to_list())
big = Series.int("n", range(5000))
print(big, "sum of the read-back list:", sum(big.to_list()))

# Expressions from Python values, operators and methods; repr shows the tree.
print(when(col("in_stock")).then(lit("yes")).otherwise("no"))
print((col("price") * col("qty") - 1).sum().alias("revenue"))

# DataFrames: Series side by side, printed as a grid sized to the terminal; rows added in place.
stock = DataFrame([Series.string("item", ["apple", "pear", "日本茶"]), Series.int("qty", [3, None, 12])])
print(stock)
stock.upsert(DataFrame([Series.string("item", ["pear", "fig"]), Series.int("qty", [7, 1])]), on="item")
print(stock.to_dict())

# Lazy plans: each method adds one node; explain shows the plan as the optimiser will see it.
shop = DataFrame([Series.string("name", ["apple", "pear", "fig"]), Series.float("price", [9.5, 3.0, 12.25]),
                  Series.int("qty", [3, 0, 7])])
plan = shop.lazy().filter(col("qty") > 0).with_columns((col("price") * col("qty")).alias("value")).top_k(2, "value")
print(plan.explain())
print(shop.lazy().group_by("name").agg(col("qty").sum()).explain())

# Running a plan: filters, selections and new columns run on every worker, in source order.
from tarvik import QueryCtx
q = QueryCtx()
cheap = shop.lazy().filter(col("price") < 10.0).select([col("name"), col("qty").alias("count")]).collect(ctx=q)
print(cheap)
print("progress:", q.progress())


# Arrow interchange: any Arrow producer in, Arrow capsules out.
round_trip = tarvik.from_arrow(cheap)
print("through Arrow:", round_trip.to_dict())
