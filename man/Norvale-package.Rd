\name{Norvale-package}
\alias{Norvale-package}
\alias{Norvale}
\docType{package}
\title{Penalised Rank-One Factorisation Under Neighbourhood Operators}
\description{
Norvale computes a penalised rank-one factor pair of a data matrix under two
square operators and builds the sparse neighbourhood operators (grid
Laplacians and inverse-distance graph Laplacians) that serve as those
operators. The compiled entry points return triplet lists of 0-based row
indices, 0-based column indices and values.
}
\keyword{package}
