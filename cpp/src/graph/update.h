// Out-of-class members of HierarchicalNSW; included at the end of hierarchical_nsw.h.
#pragma once
