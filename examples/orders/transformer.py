"""The transformer of the example: it reads table `orders` and writes table `totals`, the amount spent
by each customer.

Registered with the decorator "transformer" (code T), the dependency `orders` and the output table
`totals`; a worker calls `totals(orders)` with the rows of the newest committed data version of `orders`.
"""


def totals(orders):
    spent = {}
    for order in orders:
        spent[order["customer"]] = spent.get(order["customer"], 0) + order["amount"]
    return [{"customer": customer, "amount": amount} for customer, amount in sorted(spent.items())]
